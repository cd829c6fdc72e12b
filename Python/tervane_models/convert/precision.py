"""Reduced precision for TorchScript programs: half-precision storage with float32 compute, and
bfloat16 or dynamic int8 compute in the layers where the arithmetic is.

Half-stored layers pickle their weights as float16 and widen them to float32 in ``__setstate__``
while the program loads: a bundle about half the size on disk, every prediction in float32,
nothing converted per call. Bfloat16 layers keep bfloat16 weights and run their product in
bfloat16 (AMX or AVX-512 BF16 through oneDNN); int8 layers are PyTorch's dynamic quantized ones.
Either way inputs and outputs stay float32, so the library runs the bundles unchanged.
"""


import copy
from typing import List, Optional, Tuple

import torch
import torch.nn.functional as F
from torch import Tensor, nn


class OneDnnLinear(nn.Module):
    """A float32 linear layer computed by oneDNN (its AVX-512 kernels, on libtorch's OpenMP
    threads) instead of the BLAS libtorch was built with: several times faster here on products
    of many rows, such as the encoder's, and free of the BLAS thread pool, which stalls beside
    other busy processes. The runtime calls ``lay_out_weights`` once after loading, which puts
    the weights into oneDNN's layout a layer at a time (so the copy never doubles the memory of
    the whole model); until then, and in hosts that never call it, the layer computes as
    ``F.linear`` does. With `store_half` the weights are pickled as float16."""
    bias: Optional[Tensor]

    def __init__(self, layer: nn.Linear, store_half: bool = False):
        super().__init__()
        self.weight = layer.weight.detach().float().clone()
        self.bias = None if layer.bias is None else layer.bias.detach().float().clone()
        self.out_features = layer.out_features
        self.store_half = store_half

    def forward(self, x: Tensor) -> Tensor:
        if not self.weight.is_mkldnn:
            return F.linear(x, self.weight, self.bias)
        flat = x.reshape(-1, x.size(-1)).contiguous().to_mkldnn()
        y = torch._C._nn.mkldnn_linear(flat, self.weight, self.bias).to_dense()
        shape = x.shape[:-1]
        shape.append(self.out_features)
        return y.reshape(shape)

    @torch.jit.export
    def lay_out_weights(self) -> None:
        if not self.weight.is_mkldnn:
            self.weight = self.weight.to_mkldnn()
            bias = self.bias
            if bias is not None:
                self.bias = bias.to_mkldnn()

    @torch.jit.export
    def __getstate__(self) -> Tuple[Tensor, Optional[Tensor], int, bool, bool]:
        weight = self.weight.to_dense() if self.weight.is_mkldnn else self.weight
        bias = self.bias
        if bias is not None and bias.is_mkldnn:
            bias = bias.to_dense()
        return (weight.half() if self.store_half else weight, bias, self.out_features, self.store_half, self.training)

    @torch.jit.export
    def __setstate__(self, state: Tuple[Tensor, Optional[Tensor], int, bool, bool]) -> None:
        self.weight = state[0].float()
        self.bias = state[1]
        self.out_features = state[2]
        self.store_half = state[3]
        self.training = state[4]


class HalfStoredDenseLinear(nn.Module):
    """A linear layer pickled as float16 and computed by ``F.linear`` in float32."""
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


_REPLACEMENTS = ((nn.Conv1d, HalfStoredConv1d), (nn.Conv2d, HalfStoredConv2d))


def store_weights_in_half(module: nn.Module, onednn: bool = True) -> nn.Module:
    """Replaces, in place, every linear and convolution layer below `module` by its half-stored
    twin (linear layers on oneDNN unless ``onednn`` is false). Embeddings, recurrent layers and
    normalisations keep float32: they are small."""
    for name, child in list(module.named_children()):
        if type(child) is nn.Linear:
            setattr(module, name, OneDnnLinear(child, store_half=True) if onednn else HalfStoredDenseLinear(child))
            continue
        replacement = next((twin for kind, twin in _REPLACEMENTS if type(child) is kind), None)
        if replacement is not None:
            setattr(module, name, replacement(child))
        else:
            store_weights_in_half(child, onednn)
    return module


# ---------------------------------------------------------------------------------------------
# Reduced-precision compute


class BFloat16Linear(nn.Module):
    """A linear layer whose product runs in bfloat16 (float32 accumulation inside oneDNN, AMX
    where the CPU has it); input and output stay float32, so its neighbours are unchanged."""
    bias: Optional[Tensor]

    def __init__(self, layer: nn.Linear):
        super().__init__()
        self.weight = layer.weight.detach().to(torch.bfloat16).clone()
        self.bias = None if layer.bias is None else layer.bias.detach().to(torch.bfloat16).clone()

    def forward(self, x: Tensor) -> Tensor:
        return F.linear(x.to(torch.bfloat16), self.weight, self.bias).to(x.dtype)


class BFloat16Conv(nn.Module):
    """A 1-d or 2-d convolution run in bfloat16, float32 in and out."""
    bias: Optional[Tensor]
    stride: List[int]
    padding: List[int]
    dilation: List[int]

    def __init__(self, layer: nn.Module):
        super().__init__()
        self.weight = layer.weight.detach().to(torch.bfloat16).clone()
        self.bias = None if layer.bias is None else layer.bias.detach().to(torch.bfloat16).clone()
        self.stride = list(layer.stride)
        self.padding = list(layer.padding)
        self.dilation = list(layer.dilation)
        self.groups = layer.groups
        self.planar = isinstance(layer, nn.Conv2d)

    def forward(self, x: Tensor) -> Tensor:
        low = x.to(torch.bfloat16)
        if self.planar:
            y = F.conv2d(low, self.weight, self.bias, self.stride, self.padding, self.dilation, self.groups)
        else:
            y = F.conv1d(low, self.weight, self.bias, self.stride, self.padding, self.dilation, self.groups)
        return y.to(x.dtype)


class BFloat16LSTM(nn.Module):
    """An LSTM run in bfloat16 (oneDNN's recurrent kernels), float32 in and out: the input, the
    state given and the state returned (so a state carried between calls is rounded to bfloat16
    at each call, a relative 0.4 %)."""

    def __init__(self, layer: nn.LSTM):
        super().__init__()
        self.lstm = copy.deepcopy(layer).to(torch.bfloat16)

    def forward(self, x: Tensor, state: Optional[Tuple[Tensor, Tensor]] = None) -> Tuple[Tensor, Tuple[Tensor, Tensor]]:
        if state is None:
            y, (h, c) = self.lstm(x.to(torch.bfloat16))
        else:
            y, (h, c) = self.lstm(x.to(torch.bfloat16), (state[0].to(torch.bfloat16), state[1].to(torch.bfloat16)))
        return y.to(x.dtype), (h.to(x.dtype), c.to(x.dtype))


_BFLOAT16_TWINS = ((nn.Linear, BFloat16Linear), (nn.Conv1d, BFloat16Conv), (nn.Conv2d, BFloat16Conv),
                   (nn.LSTM, BFloat16LSTM))

# What a converter's --precision may ask for, and what the manifest records for it.
PRECISIONS = {
    "float32": "float32",  # linear layers through oneDNN, the same arithmetic
    "float16-weights": "float16 weights, float32 compute",
    "bfloat16": "bfloat16 linear, convolution and LSTM layers, float32 elsewhere",
    "int8": "int8 dynamic linear layers, float32 elsewhere",
    "bfloat16+int8": "int8 dynamic linear layers, bfloat16 convolution and LSTM layers, float32 elsewhere",
}


def _is_depthwise(layer: nn.Module) -> bool:
    # One input channel per group: too little arithmetic per value for bfloat16 to pay, and
    # oneDNN's bfloat16 depthwise kernels are slower than the float32 ones here.
    return isinstance(layer, (nn.Conv1d, nn.Conv2d)) and layer.groups > 1 and layer.groups == layer.in_channels


def compute_in_bfloat16(module: nn.Module, kinds=(nn.Linear, nn.Conv1d, nn.Conv2d, nn.LSTM)) -> nn.Module:
    """Replaces, in place, every layer of ``kinds`` below `module` (depthwise convolutions aside)
    by its bfloat16 twin. Normalisations and embeddings stay float32."""
    for name, child in list(module.named_children()):
        twin = next((twin for kind, twin in _BFLOAT16_TWINS if type(child) is kind and kind in kinds), None)
        if twin is not None and not _is_depthwise(child):
            setattr(module, name, twin(child))
        else:
            compute_in_bfloat16(child, kinds)
    return module


def quantize_linear_int8(module: nn.Module) -> nn.Module:
    """Dynamic int8 linear layers, in place: int8 weights, activations quantized per call."""
    return torch.ao.quantization.quantize_dynamic(module, {nn.Linear}, dtype=torch.qint8, inplace=True)


def apply_precision(module: nn.Module, precision: str, onednn: bool = True) -> nn.Module:
    """`module` (in place) as a converter writes it for one of ``PRECISIONS``. ``onednn``: float32
    linear layers go through oneDNN; for programs called one row at a time (a prediction
    network or joint step) the BLAS is faster, as oneDNN reorders a plain weight per call."""
    if precision not in PRECISIONS:
        raise ValueError(f"unknown precision {precision!r}; one of {', '.join(PRECISIONS)}")
    if precision == "float16-weights":
        return store_weights_in_half(module, onednn)
    if precision == "bfloat16":
        return compute_in_bfloat16(module)
    if precision == "int8":
        return quantize_linear_int8(module)
    if precision == "bfloat16+int8":
        return compute_in_bfloat16(quantize_linear_int8(module), kinds=(nn.Conv1d, nn.Conv2d, nn.LSTM))
    return linear_layers_on_onednn(module) if onednn else module


def linear_layers_on_onednn(module: nn.Module) -> nn.Module:
    """Replaces, in place, every float32 linear layer below `module` by its oneDNN twin."""
    for name, child in list(module.named_children()):
        if type(child) is nn.Linear:
            setattr(module, name, OneDnnLinear(child))
        else:
            linear_layers_on_onednn(child)
    return module


def add_precision_argument(parser, default: str = "float32") -> None:
    parser.add_argument("--precision", choices=tuple(PRECISIONS), default=default,
                        help="how the bundles store weights and compute: float32; float16-weights (half the "
                             "size, float32 compute); bfloat16 (products in bfloat16); int8 (dynamic int8 "
                             f"linear layers); bfloat16+int8 (default: {default})")
