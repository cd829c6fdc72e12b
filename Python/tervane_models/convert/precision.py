"""Half-precision storage for TorchScript programs that compute in float32.

The large weight tensors of linear and convolution layers are pickled as float16 and widened to
float32 by ``__setstate__`` while the program loads, so a bundle is about half the size on disk,
every prediction runs in float32, and nothing is converted per call.
"""


from typing import List, Optional, Tuple

import torch
import torch.nn.functional as F
from torch import Tensor, nn


class HalfStoredLinear(nn.Module):
    bias: Optional[Tensor]

    def __init__(self, layer: nn.Linear):
        super().__init__()
        self.weight = layer.weight.detach().clone()
        self.bias = None if layer.bias is None else layer.bias.detach().clone()

    def forward(self, x: Tensor) -> Tensor:
        return F.linear(x, self.weight, self.bias)

    @torch.jit.export
    def __getstate__(self) -> Tuple[Tensor, Optional[Tensor], bool]:
        return (self.weight.half(), self.bias, self.training)

    @torch.jit.export
    def __setstate__(self, state: Tuple[Tensor, Optional[Tensor], bool]) -> None:
        self.weight = state[0].float()
        self.bias = state[1]
        self.training = state[2]


class HalfStoredConv1d(nn.Module):
    bias: Optional[Tensor]
    stride: List[int]
    padding: List[int]
    dilation: List[int]

    def __init__(self, layer: nn.Conv1d):
        super().__init__()
        self.weight = layer.weight.detach().clone()
        self.bias = None if layer.bias is None else layer.bias.detach().clone()
        self.stride = list(layer.stride)
        self.padding = list(layer.padding)
        self.dilation = list(layer.dilation)
        self.groups = layer.groups

    def forward(self, x: Tensor) -> Tensor:
        return F.conv1d(x, self.weight, self.bias, self.stride, self.padding, self.dilation, self.groups)

    @torch.jit.export
    def __getstate__(self) -> Tuple[Tensor, Optional[Tensor], List[int], List[int], List[int], int, bool]:
        return (self.weight.half(), self.bias, self.stride, self.padding, self.dilation, self.groups, self.training)

    @torch.jit.export
    def __setstate__(self, state: Tuple[Tensor, Optional[Tensor], List[int], List[int], List[int], int, bool]) -> None:
        self.weight = state[0].float()
        self.bias = state[1]
        self.stride = state[2]
        self.padding = state[3]
        self.dilation = state[4]
        self.groups = state[5]
        self.training = state[6]


class HalfStoredConv2d(nn.Module):
    bias: Optional[Tensor]
    stride: List[int]
    padding: List[int]
    dilation: List[int]

    def __init__(self, layer: nn.Conv2d):
        super().__init__()
        self.weight = layer.weight.detach().clone()
        self.bias = None if layer.bias is None else layer.bias.detach().clone()
        self.stride = list(layer.stride)
        self.padding = list(layer.padding)
        self.dilation = list(layer.dilation)
        self.groups = layer.groups

    def forward(self, x: Tensor) -> Tensor:
        return F.conv2d(x, self.weight, self.bias, self.stride, self.padding, self.dilation, self.groups)

    @torch.jit.export
    def __getstate__(self) -> Tuple[Tensor, Optional[Tensor], List[int], List[int], List[int], int, bool]:
        return (self.weight.half(), self.bias, self.stride, self.padding, self.dilation, self.groups, self.training)

    @torch.jit.export
    def __setstate__(self, state: Tuple[Tensor, Optional[Tensor], List[int], List[int], List[int], int, bool]) -> None:
        self.weight = state[0].float()
        self.bias = state[1]
        self.stride = state[2]
        self.padding = state[3]
        self.dilation = state[4]
        self.groups = state[5]
        self.training = state[6]


_REPLACEMENTS = ((nn.Linear, HalfStoredLinear), (nn.Conv1d, HalfStoredConv1d), (nn.Conv2d, HalfStoredConv2d))


def store_weights_in_half(module: nn.Module) -> nn.Module:
    """Replaces, in place, every linear and convolution layer below `module` by its half-stored
    twin. Embeddings, recurrent layers and normalisations keep float32: they are small."""
    for name, child in list(module.named_children()):
        replacement = next((twin for kind, twin in _REPLACEMENTS if type(child) is kind), None)
        if replacement is not None:
            setattr(module, name, replacement(child))
        else:
            store_weights_in_half(child)
    return module
