"""torchvision's classifiers behind the catalogue's interface: cls_mobilenet (MobileNetV3 Large),
cls_efficientnet (EfficientNet-B0), cls_resnet50.

The network takes float RGB in 0..1 at img_size x img_size (the picture stretched to the square)
and normalises it itself, so training, prediction and the exported model see the same input.
"""
import numpy as np
import torch

from tloom_worker import messages
from tloom_worker.data.aug import Augmenter
from tloom_worker.data.datasets import ClassificationDataset, squash, to_tensor
from tloom_worker.models import weights
from tloom_worker.models.base import Model
from tloom_worker.models.tv_detect import bn_measuring, load_matching, warmup_cosine

BUILDERS = {"cls_mobilenet": "mobilenet_v3_large", "cls_efficientnet": "efficientnet_b0", "cls_resnet50": "resnet50"}
MEAN, STD = (0.485, 0.456, 0.406), (0.229, 0.224, 0.225)


class Classifier(torch.nn.Module):
    def __init__(self, body):
        super().__init__()
        self.body = body
        self.register_buffer("mean", torch.tensor(MEAN).view(1, 3, 1, 1), persistent=False)
        self.register_buffer("std", torch.tensor(STD).view(1, 3, 1, 1), persistent=False)

    def forward(self, x):
        return self.body((x - self.mean) / self.std)


def build(name, spec, pretrained=True, log=None):
    model = TvClassify(name, spec)
    if pretrained:
        state = weights.pretrained_state(name, log)
        if state is not None:
            skipped = model.load_state_dict({"body." + k: v for k, v in state.items()}, strict=False)
            model.keep_statistics()
            if log:
                log(messages.tr("从预训练权重开始（{n} 组参数按这个项目重新学）", n=len(skipped)))
    return model


class TvClassify(Model):
    family = "tv_classify"
    onnx_resize = "stretch"  # predict stretches the picture to the square, and so must a reader
    clip_grad = 10.0  # from-scratch starts can spike; the job clips the gradient norm

    def __init__(self, name, spec):
        super().__init__(name, spec)
        import torchvision
        if len(spec.classes) < 2:
            messages.fail("分类至少要两个类别")
        body = getattr(torchvision.models, BUILDERS[name])(weights=None, num_classes=len(spec.classes))
        # torchvision's slow batch-norm averages suit long runs from its weights; a run from
        # scratch on a small set would validate with statistics that never caught up.
        for m in body.modules():
            if isinstance(m, torch.nn.BatchNorm2d):
                m.momentum = 0.1
        self.net = Classifier(body)
        self.frozen = False

    @property
    def input_size(self):
        return int(self.spec.img_size)

    def keep_statistics(self):
        """Published weights: batch norms move their averages slowly again, as they were trained."""
        slow = {"cls_mobilenet": 0.01, "cls_efficientnet": 0.01}.get(self.name)
        if slow:
            for m in self.net.modules():
                if isinstance(m, torch.nn.BatchNorm2d):
                    m.momentum = slow

    def train_dataset(self, samples, aug, epochs):
        return ClassificationDataset(samples, Augmenter(aug, "classify"), self.input_size)

    def collate(self, items):
        return torch.stack([x for x, _ in items]), torch.tensor([y for _, y in items], dtype=torch.int64)

    def optimizer(self, lr, batch, epochs, iters_per_epoch):
        decay, plain = [], []
        for p in self.net.parameters():
            if p.requires_grad:
                (plain if p.ndim <= 1 else decay).append(p)
        opt = torch.optim.SGD([{"params": decay, "weight_decay": 5e-5}, {"params": plain, "weight_decay": 0.0}],
                              lr=lr, momentum=0.9, nesterov=True)
        return opt, warmup_cosine(opt, epochs * iters_per_epoch, min(300, iters_per_epoch))

    def train_step(self, batch):
        x, y = batch
        self.net.train()
        logits = self.net(x.to(self.device))
        return {"loss_cls": torch.nn.functional.cross_entropy(logits, y.to(self.device), label_smoothing=0.1)}

    def calibrate(self, samples, batch):
        """Batch-norm averages measured afresh on training pictures as validation sees them."""
        ds = ClassificationDataset(samples, None, self.input_size, train=False)
        with bn_measuring(self.net):
            for i in range(0, len(ds), batch):
                items = [ds[j] for j in range(i, min(len(ds), i + batch))]
                if len(items) > 1:
                    self.net(torch.stack([x for x, _ in items]).to(self.device))

    def predict(self, images, conf=0.001):
        self.net.eval()
        x = torch.stack([to_tensor(squash(i, self.input_size)) for i in images]).to(self.device)
        with torch.no_grad():
            probs = torch.softmax(self.net(x).float(), dim=1).cpu().numpy().astype(np.float32)
        return [{"probs": p} for p in probs]

    def load_state_dict(self, state, strict=True):
        return load_matching(self.net, state, strict)

    def onnx_module(self, dynamic):
        from tloom_worker.models import tv_onnx
        self.net.eval()
        return tv_onnx.classification_module(self.net.body, dynamic=dynamic, mean=MEAN, std=STD)
