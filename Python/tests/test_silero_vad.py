"""The Silero VAD converter on a file in the published v5 layout (weights as constants inside
the 16 kHz branch of an ``If`` on the sample rate), and the shipped bundle."""

from __future__ import annotations

import contextlib
import io
import json
import re
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

import numpy as np
import onnx
import torch
from onnx import TensorProto, helper, numpy_helper

from tervane_models import cli
from tervane_models.architectures.silero import SileroVad, SileroVadBlock
from tervane_models.convert import silero

REPOSITORY = Path(__file__).resolve().parents[2]
SHIPPED = REPOSITORY / "Resources" / "models" / "vad" / silero.BUNDLE_NAME
PREFIX = "If_0_then_branch__Inline_0__"

# Published constant name -> shape, for the 16 kHz model.
WEIGHTS = {
    "stft.forward_basis_buffer": (258, 1, 256),
    "encoder.0.reparam_conv.weight": (128, 129, 3), "encoder.0.reparam_conv.bias": (128,),
    "encoder.1.reparam_conv.weight": (64, 128, 3), "encoder.1.reparam_conv.bias": (64,),
    "encoder.2.reparam_conv.weight": (64, 64, 3), "encoder.2.reparam_conv.bias": (64,),
    "encoder.3.reparam_conv.weight": (128, 64, 3), "encoder.3.reparam_conv.bias": (128,),
    "decoder.rnn.weight_ih": (512, 128), "decoder.rnn.weight_hh": (512, 128),
    "decoder.rnn.bias_ih": (512,), "decoder.rnn.bias_hh": (512,),
    "decoder.decoder.2.weight": (1, 128, 1), "decoder.decoder.2.bias": (1,),
}


def v5_layout(path: Path, seed: int = 0, encoder_strides=(1, 2, 2, 1), with_initializer: bool = False) -> dict:
    """Writes an ONNX file laid out as the published v5 model and returns its weights."""
    rng = np.random.default_rng(seed)
    weights = {name: (0.1 * rng.standard_normal(shape)).astype(np.float32) for name, shape in WEIGHTS.items()}
    constant = lambda name, array: helper.make_node("Constant", [], [name], value=numpy_helper.from_array(array, name))
    nodes = [constant(PREFIX + name, array) for name, array in weights.items()]
    nodes.append(constant(PREFIX + "pads", np.array([0, 64, 0, 0], np.int64)))
    nodes.append(helper.make_node("Pad", ["input", PREFIX + "pads"], ["padded"], mode="reflect"))
    nodes.append(helper.make_node("Conv", ["padded", PREFIX + "stft.forward_basis_buffer"], ["spectrum"],
                                  kernel_shape=[256], strides=[128], pads=[0, 0]))
    previous = "magnitude"
    for index, stride in enumerate(encoder_strides):
        nodes.append(helper.make_node("Conv", [previous, f"{PREFIX}encoder.{index}.reparam_conv.weight",
                                               f"{PREFIX}encoder.{index}.reparam_conv.bias"], [f"e{index}"],
                                      kernel_shape=[3], strides=[stride], pads=[1, 1]))
        previous = f"e{index}"
    nodes.append(helper.make_node("LSTM", [previous, "w", "r", "b", "", "h", "c"], ["y", "yh", "yc"], hidden_size=128))
    nodes.append(helper.make_node("Conv", ["yh", PREFIX + "decoder.decoder.2.weight", PREFIX + "decoder.decoder.2.bias"],
                                  ["logit"], kernel_shape=[1], strides=[1], pads=[0, 0]))
    nodes.append(helper.make_node("Sigmoid", ["logit"], ["probability"]))
    float_out = lambda name: helper.make_tensor_value_info(name, TensorProto.FLOAT, None)
    sixteen = helper.make_graph(nodes, "then", [], [float_out("probability"), float_out("yc")])
    eight = helper.make_graph([helper.make_node("Identity", ["input"], ["x8"]),
                               helper.make_node("Identity", ["state"], ["s8"])], "else", [],
                              [float_out("x8"), float_out("s8")])
    top = [helper.make_node("Constant", [], ["rate"], value=numpy_helper.from_array(np.array(16000, np.int64))),
           helper.make_node("Equal", ["sr", "rate"], ["is16k"]),
           helper.make_node("If", ["is16k"], ["o", "s"], then_branch=sixteen, else_branch=eight),
           helper.make_node("Identity", ["o"], ["output"]), helper.make_node("Identity", ["s"], ["stateN"])]
    initializers = [numpy_helper.from_array(np.zeros(1, np.float32), "extra")] if with_initializer else []
    graph = helper.make_graph(top, "vad", [helper.make_tensor_value_info("input", TensorProto.FLOAT, ["B", "N"]),
                                           helper.make_tensor_value_info("state", TensorProto.FLOAT, [2, "B", 128]),
                                           helper.make_tensor_value_info("sr", TensorProto.INT64, [])],
                              [float_out("output"), float_out("stateN")], initializer=initializers)
    onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 16)]), str(path))
    return weights


def run_cli(*arguments):
    errors = io.StringIO()
    with contextlib.redirect_stderr(errors), contextlib.redirect_stdout(io.StringIO()):
        status = cli.main([str(a) for a in arguments])
    return status, errors.getvalue().strip()


def windows_one_by_one(vad, samples: torch.Tensor):
    """Per-window probabilities of 4096-sample blocks, the context and state carried."""
    hidden, cell, context = torch.zeros(1, 128), torch.zeros(1, 128), torch.zeros(1, 64)
    probabilities = []
    for start in range(0, samples.numel(), 512):
        window = samples[start:start + 512].view(1, -1)
        probability, hidden, cell = vad(torch.cat([context, window], 1), hidden, cell)
        context = window[:, -64:]
        probabilities.append(float(probability))
    return np.array(probabilities).reshape(-1, 8), hidden, cell


class Conversion(unittest.TestCase):
    def test_reads_the_16k_constants_into_the_module_and_the_bundle_runs_eight_windows(self):
        with tempfile.TemporaryDirectory() as work:
            source = Path(work) / "silero_vad.onnx"
            weights = v5_layout(source)
            vad = silero.load(source)
            state = vad.state_dict()
            np.testing.assert_array_equal(state["stft_basis"].numpy(), weights["stft.forward_basis_buffer"])
            np.testing.assert_array_equal(state["encoder.2.weight"].numpy(), weights["encoder.2.reparam_conv.weight"])
            np.testing.assert_array_equal(state["rnn.weight_hh"].numpy(), weights["decoder.rnn.weight_hh"])
            np.testing.assert_array_equal(state["head.bias"].numpy(), weights["decoder.decoder.2.bias"])

            bundle = silero.convert(source, Path(work) / "out")
            program = torch.jit.load(str(bundle / "model.pt"))
            manifest = json.loads((bundle / "coremldata.bin").read_text())
        self.assertEqual([f["name"] for f in manifest["inputs"]], ["audio_input", "hidden_state", "cell_state"])
        self.assertEqual(manifest["inputs"][0]["shape"], [1, 4160])
        self.assertEqual(manifest["metadata"]["blockCombination"], "max")

        samples = torch.from_numpy(np.random.default_rng(1).standard_normal(2 * 4096).astype(np.float32) * 0.1)
        with torch.no_grad():
            expected, hidden, cell = windows_one_by_one(vad, samples)
            state = (torch.zeros(1, 128), torch.zeros(1, 128))
            context = torch.zeros(1, 64)
            for block in range(2):
                chunk = samples[block * 4096:(block + 1) * 4096].view(1, -1)
                out = program(audio_input=torch.cat([context, chunk], 1), hidden_state=state[0], cell_state=state[1])
                self.assertAlmostEqual(float(out["vad_output"]), expected[block].max(), places=6)
                state = (out["new_hidden_state"], out["new_cell_state"])
                context = chunk[:, -64:]
        torch.testing.assert_close(state[0], hidden, rtol=0, atol=1e-6)
        torch.testing.assert_close(state[1], cell, rtol=0, atol=1e-6)

    def test_files_of_another_layout_are_refused(self):
        with tempfile.TemporaryDirectory() as work:
            root = Path(work)
            v5_layout(root / "initialised.onnx", with_initializer=True)
            v5_layout(root / "strides.onnx", encoder_strides=(1, 1, 2, 1))
            (root / "text.onnx").write_text("not a model")
            cases = [
                (root / "missing.onnx", "missing.onnx: no such file"),
                (root / "text.onnx", "not an ONNX model"),
                (root / "initialised.onnx", "not the v5 Silero VAD layout"),
                (root / "strides.onnx", "the 16 kHz graph differs from the v5 model"),
            ]
            for source, message in cases:
                with self.subTest(message):
                    status, error = run_cli("convert", "silero-vad", source, root / "out")
                    self.assertEqual(status, 1)
                    self.assertIn(message, error)


@unittest.skipUnless(SHIPPED.is_dir(), "the shipped VAD bundle is not in this checkout")
class ShippedBundle(unittest.TestCase):
    def test_records_its_source_and_the_fetch_script_checks_the_same_file(self):
        metadata = json.loads((SHIPPED / "coremldata.bin").read_text())["metadata"]
        script = (REPOSITORY / "Scripts" / "fetch-silero-vad.sh").read_text()
        expected = re.search(r'expected_sha256="([0-9a-f]{64})"', script).group(1)
        self.assertEqual(metadata["sourceSha256"], expected)
        self.assertEqual(metadata["sourceFile"], "silero_vad.onnx")
        self.assertEqual(metadata["blockCombination"], "max")
        self.assertTrue((SHIPPED.parent / "LICENSE-silero-vad.txt").read_text().find("MIT License") >= 0)

    @unittest.skipUnless(shutil.which("espeak-ng") and shutil.which("ffmpeg"), "needs espeak-ng and ffmpeg")
    def test_tells_speech_from_silence(self):
        with tempfile.TemporaryDirectory() as work:
            wav = Path(work) / "speech.wav"
            subprocess.run(["espeak-ng", "-w", str(wav), "Good morning, how are you today?"], check=True)
            raw = subprocess.run(["ffmpeg", "-loglevel", "error", "-i", str(wav), "-ar", "16000", "-ac", "1",
                                  "-f", "f32le", "-"], check=True, capture_output=True).stdout
        speech = np.frombuffer(raw, np.float32)
        loud = np.flatnonzero(np.abs(speech) > 0.01 * np.abs(speech).max())
        speech = speech[loud[0]:loud[-1] + 1][: 4 * 4096]
        samples = torch.from_numpy(np.concatenate([np.zeros(4 * 4096, np.float32), speech,
                                                   np.zeros(4 * 4096, np.float32)]))
        program = torch.jit.load(str(SHIPPED / "model.pt"))
        state = (torch.zeros(1, 128), torch.zeros(1, 128))
        context = torch.zeros(1, 64)
        probabilities = []
        with torch.no_grad():
            per_window, _, _ = windows_one_by_one(program.vad, samples)
            for start in range(0, samples.numel(), 4096):
                chunk = samples[start:start + 4096].view(1, -1)
                out = program(audio_input=torch.cat([context, chunk], 1), hidden_state=state[0], cell_state=state[1])
                state, context = (out["new_hidden_state"], out["new_cell_state"]), chunk[:, -64:]
                probabilities.append(float(out["vad_output"]))
        np.testing.assert_allclose(probabilities, per_window.max(1), rtol=0, atol=1e-6)
        blocks = len(probabilities)
        speech_blocks = range(4, 4 + (len(speech) + 4095) // 4096)
        for block in range(blocks):
            with self.subTest(block=block):
                if block < 4:
                    self.assertLess(probabilities[block], 0.1)
                elif block in speech_blocks and block < speech_blocks[-1]:
                    self.assertGreaterEqual(probabilities[block], 0.85)


if __name__ == "__main__":
    unittest.main()
