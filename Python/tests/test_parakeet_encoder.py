"""The FastConformer encoder against the published formulas: one conformer layer recomputed in
numpy (half-step feed-forwards, relative-position attention indexed directly by i - j rather
than through the shift, GLU/depthwise/batch-norm convolution), the subsampling lengths, and
padding that never reaches valid frames."""

import math
import unittest

import numpy as np
import torch

from tervane_models.architectures.parakeet import (ConformerEncoder, ConformerLayer, ParakeetConfig,
                                                   RelPositionMultiHeadAttention, relative_positions)

SMALL = ParakeetConfig(n_mels=32, d_model=64, n_heads=4, ff_expansion=2.0, conv_kernel=9,
                       subsampling_channels=8, n_layers=2, use_bias=True)


def randomise(module, seed):
    generator = torch.Generator().manual_seed(seed)
    with torch.no_grad():
        for name, tensor in module.state_dict().items():
            if name.endswith("num_batches_tracked"):
                continue
            values = torch.randn(tensor.shape, generator=generator) * 0.3
            tensor.copy_(values.abs() + 0.5 if name.endswith("running_var") else values)
    return module.eval()


def layer_norm(x, weight, bias):
    mean = x.mean(-1, keepdims=True)
    return (x - mean) / np.sqrt(x.var(-1, keepdims=True) + 1e-5) * weight + bias


def silu(x):
    return x / (1 + np.exp(-x))


def reference_layer(x, valid, p, heads):
    """One conformer layer on x [T, D] whose first `valid` frames are real."""
    frames, d = x.shape
    dk = d // heads

    def linear(z, name):
        return z @ p[f"{name}.weight"].T + p.get(f"{name}.bias", 0)

    def feed_forward(z, name):
        return linear(silu(linear(z, f"{name}.linear1")), f"{name}.linear2")

    x = x + 0.5 * feed_forward(layer_norm(x, p["norm_feed_forward1.weight"], p["norm_feed_forward1.bias"]), "feed_forward1")

    z = layer_norm(x, p["norm_self_att.weight"], p["norm_self_att.bias"])
    q = linear(z, "self_attn.linear_q").reshape(frames, heads, dk)
    k = linear(z, "self_attn.linear_k").reshape(frames, heads, dk)
    v = linear(z, "self_attn.linear_v").reshape(frames, heads, dk)
    # sinusoid of relative position r = i - j
    rates = np.exp(np.arange(0, d, 2) * -(math.log(10000.0) / d))
    context = np.zeros((frames, heads, dk))
    for h in range(heads):
        for i in range(frames):
            scores = np.empty(frames)
            for j in range(frames):
                r = i - j
                pe = np.zeros(d)
                pe[0::2], pe[1::2] = np.sin(r * rates), np.cos(r * rates)
                projected = (p["self_attn.linear_pos.weight"] @ pe).reshape(heads, dk)[h]
                scores[j] = ((q[i, h] + p["self_attn.pos_bias_u"][h]) @ k[j, h]
                             + (q[i, h] + p["self_attn.pos_bias_v"][h]) @ projected) / math.sqrt(dk)
            allowed = np.arange(frames) < valid if i < valid else np.zeros(frames, bool)
            scores = np.where(allowed, scores, -10000.0)
            weights = np.exp(scores - scores.max())
            weights = np.where(allowed, weights / weights.sum(), 0.0)
            context[i, h] = weights @ v[:, h]
    x = x + linear(context.reshape(frames, d), "self_attn.linear_out")

    z = layer_norm(x, p["norm_conv.weight"], p["norm_conv.bias"])
    z = z @ p["conv.pointwise_conv1.weight"][:, :, 0].T + p["conv.pointwise_conv1.bias"]
    z = z[:, :d] / (1 + np.exp(-z[:, d:]))
    z[valid:] = 0
    kernel = p["conv.depthwise_conv.weight"][:, 0, :]
    half = kernel.shape[1] // 2
    padded = np.concatenate([np.zeros((half, d)), z, np.zeros((half, d))])
    z = np.stack([(padded[t:t + kernel.shape[1]] * kernel.T).sum(0) for t in range(frames)]) + p["conv.depthwise_conv.bias"]
    z = ((z - p["conv.batch_norm.running_mean"]) / np.sqrt(p["conv.batch_norm.running_var"] + 1e-5)
         * p["conv.batch_norm.weight"] + p["conv.batch_norm.bias"])
    z = silu(z) @ p["conv.pointwise_conv2.weight"][:, :, 0].T + p["conv.pointwise_conv2.bias"]
    x = x + z

    x = x + 0.5 * feed_forward(layer_norm(x, p["norm_feed_forward2.weight"], p["norm_feed_forward2.bias"]), "feed_forward2")
    return layer_norm(x, p["norm_out.weight"], p["norm_out.bias"])


class ConformerLayerTests(unittest.TestCase):
    def test_layer_follows_the_formulas(self):
        layer = randomise(ConformerLayer(SMALL), seed=11)
        params = {name: tensor.double().numpy() for name, tensor in layer.state_dict().items()}
        rng = np.random.default_rng(2)
        for frames, valid in ((7, 7), (9, 6)):
            with self.subTest(frames=frames, valid=valid):
                x = rng.standard_normal((frames, SMALL.d_model))
                mask_valid = torch.arange(frames) < valid
                mask = ~(mask_valid.unsqueeze(0) & mask_valid.unsqueeze(1)).unsqueeze(0)
                with torch.no_grad():
                    actual = layer(torch.from_numpy(x).float().unsqueeze(0),
                                   relative_positions(frames, SMALL.d_model, torch.device("cpu")),
                                   mask, (~mask_valid).unsqueeze(0))[0].numpy()
                expected = reference_layer(x, valid, params, SMALL.n_heads)
                np.testing.assert_allclose(actual[:valid], expected[:valid], atol=1e-5)

    def test_shift_reads_relative_position_i_minus_j(self):
        for frames in (1, 2, 5, 8):
            with self.subTest(frames=frames):
                scores = torch.arange(3 * frames * (2 * frames - 1), dtype=torch.float32).view(1, 3, frames, -1)
                shifted = RelPositionMultiHeadAttention.rel_shift(scores)
                # column m of the unshifted block holds relative position (T - 1) - m
                for i in range(frames):
                    for j in range(frames):
                        self.assertTrue(torch.equal(shifted[0, :, i, j], scores[0, :, i, frames - 1 - i + j]))


class EncoderTests(unittest.TestCase):
    def test_subsampled_lengths(self):
        encoder = randomise(ConformerEncoder(SMALL), seed=4)
        for mel_frames, expected in ((1501, 188), (1500, 188), (370, 47), (9, 2), (8, 1), (1, 1)):
            with self.subTest(mel_frames=mel_frames):
                with torch.no_grad():
                    out, length = encoder(torch.randn(1, SMALL.n_mels, mel_frames), torch.tensor([mel_frames]))
                self.assertEqual(int(length[0]), expected)
                self.assertEqual(tuple(out.shape), (1, SMALL.d_model, expected))

    def test_padding_never_reaches_valid_frames(self):
        encoder = randomise(ConformerEncoder(SMALL), seed=5)
        features = torch.randn(1, SMALL.n_mels, 120)
        with torch.no_grad():
            alone, alone_length = encoder(features[:, :, :83], torch.tensor([83]))
            padded = torch.cat([features[:, :, :83], 5 * torch.randn(1, SMALL.n_mels, 37)], dim=2)
            within, within_length = encoder(padded, torch.tensor([83]))
        self.assertEqual(int(alone_length[0]), int(within_length[0]))
        valid = int(alone_length[0])
        torch.testing.assert_close(within[:, :, :valid], alone, atol=1e-5, rtol=1e-5)

    def test_xscaling_multiplies_the_layer_input_by_root_d_model(self):
        scaled = randomise(ConformerEncoder(SMALL), seed=6)
        unscaled = ConformerEncoder(ParakeetConfig(**{**SMALL.__dict__, "xscaling": False}))
        unscaled.load_state_dict(scaled.state_dict())
        unscaled.eval()
        with torch.no_grad():
            scaled.pre_encode.out.weight.mul_(1 / math.sqrt(SMALL.d_model))
            scaled.pre_encode.out.bias.mul_(1 / math.sqrt(SMALL.d_model))
            features = torch.randn(1, SMALL.n_mels, 40)
            torch.testing.assert_close(scaled(features, torch.tensor([40]))[0],
                                       unscaled(features, torch.tensor([40]))[0], atol=1e-4, rtol=1e-4)

    def test_positions_are_sinusoids_of_t_minus_1_down_to_minus_t_plus_1(self):
        table = relative_positions(4, 8, torch.device("cpu"))
        self.assertEqual(tuple(table.shape), (7, 8))
        for row, position in enumerate(range(3, -4, -1)):
            for i in range(4):
                rate = 10000 ** (-2 * i / 8)
                self.assertAlmostEqual(float(table[row, 2 * i]), math.sin(position * rate), places=5)
                self.assertAlmostEqual(float(table[row, 2 * i + 1]), math.cos(position * rate), places=5)


if __name__ == "__main__":
    unittest.main()
