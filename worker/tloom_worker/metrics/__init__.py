"""Evaluation arithmetic, shared by the training job's per-epoch metric and the job "evaluate".

detection.evaluate(preds, gts, num_classes, classes=None, conf=0.25, iou=0.5) takes Model.predict
results and the Samples they belong to (boxes xyxy, labels 0-based) and returns the split's figures
as eval.json holds them ("images", "map50", "map", "precision", "recall", "perClass", "confusion",
"thresholds", "errors"). map50 and map are always numbers (0 when no class has ground truth);
precision and recall are None where nothing defines them.
classification.evaluate(probs, labels, num_classes, classes=None, image_ids=None) does the same for
class pictures ("map50" = accuracy, "map" = macro F1, macro precision/recall, the matrix).
"""
