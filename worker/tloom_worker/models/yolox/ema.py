"""Exponential moving average of the weights, the copy that is evaluated and kept.

The decay ramps up from 0 towards 0.9999 (time constant 2000 updates), so early on the average
follows the training weights closely instead of remembering the random start.
"""
import copy
import math

import torch


class ModelEMA:
    def __init__(self, net, decay=0.9999, tau=2000.0):
        self.module = copy.deepcopy(net).eval()
        for p in self.module.parameters():
            p.requires_grad_(False)
        self.decay = decay
        self.tau = tau
        self.updates = 0

    def factor(self):
        return self.decay * (1 - math.exp(-self.updates / self.tau))

    @torch.no_grad()
    def update(self, net):
        self.updates += 1
        d = self.factor()
        current = net.state_dict()
        for name, v in self.module.state_dict().items():
            src = current[name].detach()
            if v.dtype.is_floating_point:
                v.mul_(d).add_(src.to(v.dtype), alpha=1 - d)
            else:
                v.copy_(src)

    @torch.no_grad()
    def copy_from(self, net):
        """Start the average again at the net's weights (after loading weights)."""
        self.module.load_state_dict(net.state_dict())
