"""Evaluation arithmetic, shared by the training job's per-epoch metric and the job "evaluate".

detection.evaluate(preds, gts, num_classes, ...) takes Model.predict results and the Samples they
belong to (boxes xyxy, labels 0-based) and returns the split's figures as eval.json holds them
("map50", "map", "precision", "recall", "perClass", "confusion", "thresholds", ...).
classification.evaluate(probs, labels, num_classes) does the same for class pictures ("accuracy",
macro precision/recall/F1, the matrix).
"""
