"""The YOLOX network: CSPDarknet backbone (Focus stem, SPP), PAFPN neck, decoupled anchor-free head.

Module names follow the layout of the published YOLOX checkpoints (backbone.backbone.stem...,
backbone.C3_p4..., head.cls_preds...), so those weights load by name.

The network takes RGB in 0..1 (the worker's convention) and turns it into what the published
weights were trained on, BGR in 0..255, as its first step; a model trained here from scratch goes
through the same step, so every model of this family reads its input the same way. forward_bgr
skips that step (the exported graph takes BGR 0..255, as YOLOX's own exports do).
"""
import math

import torch
from torch import nn

# name -> (depth, width, depthwise)
SIZES = {
    "yolox_nano": (0.33, 0.25, True),
    "yolox_tiny": (0.33, 0.375, False),
    "yolox_s": (0.33, 0.50, False),
    "yolox_m": (0.67, 0.75, False),
    "yolox_l": (1.0, 1.0, False),
}

STRIDES = (8, 16, 32)
PRIOR_PROB = 0.01


class BaseConv(nn.Module):
    """Conv, batch norm, SiLU."""

    def __init__(self, cin, cout, k, stride, groups=1):
        super().__init__()
        self.conv = nn.Conv2d(cin, cout, k, stride, (k - 1) // 2, groups=groups, bias=False)
        self.bn = nn.BatchNorm2d(cout, eps=1e-3, momentum=0.03)
        self.act = nn.SiLU(inplace=True)

    def forward(self, x):
        return self.act(self.bn(self.conv(x)))


class DWConv(nn.Module):
    """Depthwise k x k followed by a pointwise 1 x 1 (Nano's form of every 3 x 3)."""

    def __init__(self, cin, cout, k, stride):
        super().__init__()
        self.dconv = BaseConv(cin, cin, k, stride, groups=cin)
        self.pconv = BaseConv(cin, cout, 1, 1)

    def forward(self, x):
        return self.pconv(self.dconv(x))


def _conv(depthwise):
    return DWConv if depthwise else BaseConv


class Bottleneck(nn.Module):
    def __init__(self, cin, cout, shortcut=True, expansion=0.5, depthwise=False):
        super().__init__()
        hidden = int(cout * expansion)
        self.conv1 = BaseConv(cin, hidden, 1, 1)
        self.conv2 = _conv(depthwise)(hidden, cout, 3, 1)
        self.use_add = shortcut and cin == cout

    def forward(self, x):
        y = self.conv2(self.conv1(x))
        return y + x if self.use_add else y


class CSPLayer(nn.Module):
    """Cross-stage partial block: half the channels through n bottlenecks, half straight on."""

    def __init__(self, cin, cout, n=1, shortcut=True, expansion=0.5, depthwise=False):
        super().__init__()
        hidden = int(cout * expansion)
        self.conv1 = BaseConv(cin, hidden, 1, 1)
        self.conv2 = BaseConv(cin, hidden, 1, 1)
        self.conv3 = BaseConv(2 * hidden, cout, 1, 1)
        self.m = nn.Sequential(*[Bottleneck(hidden, hidden, shortcut, 1.0, depthwise) for _ in range(n)])

    def forward(self, x):
        return self.conv3(torch.cat((self.m(self.conv1(x)), self.conv2(x)), dim=1))


class SPPBottleneck(nn.Module):
    def __init__(self, cin, cout, kernels=(5, 9, 13)):
        super().__init__()
        hidden = cin // 2
        self.conv1 = BaseConv(cin, hidden, 1, 1)
        self.m = nn.ModuleList([nn.MaxPool2d(k, 1, k // 2) for k in kernels])
        self.conv2 = BaseConv(hidden * (len(kernels) + 1), cout, 1, 1)

    def forward(self, x):
        x = self.conv1(x)
        return self.conv2(torch.cat([x] + [m(x) for m in self.m], dim=1))


class Focus(nn.Module):
    """Space to depth (each 2 x 2 block of pixels into four channels), then a conv."""

    def __init__(self, cin, cout, k=3):
        super().__init__()
        self.conv = BaseConv(cin * 4, cout, k, 1)

    def forward(self, x):
        tl = x[..., ::2, ::2]
        bl = x[..., 1::2, ::2]
        tr = x[..., ::2, 1::2]
        br = x[..., 1::2, 1::2]
        return self.conv(torch.cat((tl, bl, tr, br), dim=1))


class CSPDarknet(nn.Module):
    def __init__(self, depth, width, depthwise=False):
        super().__init__()
        Conv = _conv(depthwise)
        ch = int(width * 64)
        n = max(round(depth * 3), 1)
        self.stem = Focus(3, ch, 3)
        self.dark2 = nn.Sequential(Conv(ch, ch * 2, 3, 2), CSPLayer(ch * 2, ch * 2, n, depthwise=depthwise))
        self.dark3 = nn.Sequential(Conv(ch * 2, ch * 4, 3, 2), CSPLayer(ch * 4, ch * 4, n * 3, depthwise=depthwise))
        self.dark4 = nn.Sequential(Conv(ch * 4, ch * 8, 3, 2), CSPLayer(ch * 8, ch * 8, n * 3, depthwise=depthwise))
        self.dark5 = nn.Sequential(Conv(ch * 8, ch * 16, 3, 2), SPPBottleneck(ch * 16, ch * 16),
                                   CSPLayer(ch * 16, ch * 16, n, shortcut=False, depthwise=depthwise))

    def forward(self, x):
        x = self.dark2(self.stem(x))
        c3 = self.dark3(x)
        c4 = self.dark4(c3)
        c5 = self.dark5(c4)
        return c3, c4, c5


class YOLOPAFPN(nn.Module):
    """Top-down then bottom-up feature pyramid over strides 8, 16, 32."""

    def __init__(self, depth, width, depthwise=False):
        super().__init__()
        Conv = _conv(depthwise)
        c3, c4, c5 = (int(c * width) for c in (256, 512, 1024))
        n = round(3 * depth)
        self.backbone = CSPDarknet(depth, width, depthwise)
        self.upsample = nn.Upsample(scale_factor=2, mode="nearest")
        self.lateral_conv0 = BaseConv(c5, c4, 1, 1)
        self.C3_p4 = CSPLayer(2 * c4, c4, n, False, depthwise=depthwise)
        self.reduce_conv1 = BaseConv(c4, c3, 1, 1)
        self.C3_p3 = CSPLayer(2 * c3, c3, n, False, depthwise=depthwise)
        self.bu_conv2 = Conv(c3, c3, 3, 2)
        self.C3_n3 = CSPLayer(2 * c3, c4, n, False, depthwise=depthwise)
        self.bu_conv1 = Conv(c4, c4, 3, 2)
        self.C3_n4 = CSPLayer(2 * c4, c5, n, False, depthwise=depthwise)

    def forward(self, x):
        x2, x1, x0 = self.backbone(x)
        fpn_out0 = self.lateral_conv0(x0)
        f_out0 = self.C3_p4(torch.cat((self.upsample(fpn_out0), x1), 1))
        fpn_out1 = self.reduce_conv1(f_out0)
        pan_out2 = self.C3_p3(torch.cat((self.upsample(fpn_out1), x2), 1))
        pan_out1 = self.C3_n3(torch.cat((self.bu_conv2(pan_out2), fpn_out1), 1))
        pan_out0 = self.C3_n4(torch.cat((self.bu_conv1(pan_out1), fpn_out0), 1))
        return pan_out2, pan_out1, pan_out0


class YOLOXHead(nn.Module):
    """Per level: a 1 x 1 stem, then a class branch and a box branch (which also gives objectness)."""

    def __init__(self, num_classes, width, depthwise=False):
        super().__init__()
        Conv = _conv(depthwise)
        hidden = int(256 * width)
        self.num_classes = num_classes
        self.stems = nn.ModuleList()
        self.cls_convs = nn.ModuleList()
        self.reg_convs = nn.ModuleList()
        self.cls_preds = nn.ModuleList()
        self.reg_preds = nn.ModuleList()
        self.obj_preds = nn.ModuleList()
        for c in (256, 512, 1024):
            self.stems.append(BaseConv(int(c * width), hidden, 1, 1))
            self.cls_convs.append(nn.Sequential(Conv(hidden, hidden, 3, 1), Conv(hidden, hidden, 3, 1)))
            self.reg_convs.append(nn.Sequential(Conv(hidden, hidden, 3, 1), Conv(hidden, hidden, 3, 1)))
            self.cls_preds.append(nn.Conv2d(hidden, num_classes, 1))
            self.reg_preds.append(nn.Conv2d(hidden, 4, 1))
            self.obj_preds.append(nn.Conv2d(hidden, 1, 1))
        self.init_priors()

    def init_priors(self):
        # Class and objectness start near the rare-positive prior so the first steps are not
        # swamped by the background.
        bias = -math.log((1 - PRIOR_PROB) / PRIOR_PROB)
        for m in list(self.cls_preds) + list(self.obj_preds):
            nn.init.constant_(m.bias, bias)

    def forward(self, feats):
        """Raw outputs per level, each [N, 4 + 1 + C, H, W] (box offsets, objectness and class
        logits)."""
        outs = []
        for i, x in enumerate(feats):
            x = self.stems[i](x)
            c = self.cls_convs[i](x)
            r = self.reg_convs[i](x)
            outs.append(torch.cat((self.reg_preds[i](r), self.obj_preds[i](r), self.cls_preds[i](c)), 1))
        return outs


class YOLOX(nn.Module):
    def __init__(self, num_classes, depth, width, depthwise=False):
        super().__init__()
        self.backbone = YOLOPAFPN(depth, width, depthwise)
        self.head = YOLOXHead(num_classes, width, depthwise)

    def forward(self, x):
        """x: RGB 0..1 [N, 3, H, W], H and W multiples of 32. Returns the raw head maps."""
        return self.forward_bgr(x.flip(1) * 255.0)

    def forward_bgr(self, x):
        """The same from BGR 0..255, the published weights' own input."""
        return self.head(self.backbone(x))


def build_net(name, num_classes):
    depth, width, depthwise = SIZES[name]
    return YOLOX(num_classes, depth, width, depthwise)


def flatten(outs):
    """Raw head maps -> (raw [N, A, 5 + C], grid [A, 2] cell indexes, strides [A]), levels in
    order, cells in row-major order."""
    raws, grids, strides = [], [], []
    for out, stride in zip(outs, STRIDES):
        n, ch, h, w = out.shape
        raws.append(out.flatten(2).permute(0, 2, 1))
        ys, xs = torch.meshgrid(torch.arange(h, device=out.device, dtype=out.dtype),
                                torch.arange(w, device=out.device, dtype=out.dtype), indexing="ij")
        grids.append(torch.stack((xs, ys), -1).reshape(-1, 2))
        strides.append(torch.full((h * w,), float(stride), device=out.device, dtype=out.dtype))
    return torch.cat(raws, 1), torch.cat(grids, 0), torch.cat(strides, 0)


def decode_boxes(raw, grid, strides):
    """Box offsets [..., 4] -> cx, cy, w, h in input pixels."""
    s = strides.unsqueeze(-1)
    xy = (raw[..., :2] + grid) * s
    # exp of a wild offset early in training would overflow to inf and poison the IoU.
    wh = torch.exp(raw[..., 2:4].clamp(max=12.0)) * s
    return torch.cat((xy, wh), -1)


def decode(outs):
    """Raw head maps -> [N, A, 4 + 1 + C]: cx, cy, w, h in input pixels, objectness and class
    scores after sigmoid."""
    raw, grid, strides = flatten(outs)
    return torch.cat((decode_boxes(raw[..., :4], grid, strides), raw[..., 4:].sigmoid()), -1)
