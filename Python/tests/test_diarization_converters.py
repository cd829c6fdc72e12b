"""The diarization converters on tiny replicas: the published layouts read without pyannote,
the bundles computing what the modules compute, the filter bank against torchaudio's Kaldi
filter bank, the PLDA projection against the formula, and the errors a user sees."""

from __future__ import annotations

import base64
import collections
import contextlib
import io
import json
import math
import tempfile
import unittest
from pathlib import Path

import numpy as np
import torch
import torchaudio

from tervane_models import cli
from tervane_models.architectures.pyannet import PyanNet
from tervane_models.architectures.wespeaker import FilterBank, ResNet, trunk_shape
from tervane_models.bundle import read_manifest
from tervane_models.checkpoints import Problem, Specifications, load_checkpoint
from tervane_models.convert import community1, embedding, plda, segmentation
from tervane_models.errors import ModelToolError
from tervane_models.replica import diarization as replica

WINDOW = 160000


def audio(seed: int, seconds: float = 10.0) -> torch.Tensor:
    """Voiced-like test audio: a few harmonics with a drifting pitch, bursts of noise, silence."""
    rng = np.random.default_rng(seed)
    t = np.arange(int(seconds * 16000)) / 16000
    pitch = 120 + 40 * np.sin(2 * np.pi * 0.3 * t)
    phase = 2 * np.pi * np.cumsum(pitch) / 16000
    voiced = sum(np.sin(k * phase) / k for k in range(1, 6)) * (np.sin(2 * np.pi * 0.5 * t) > -0.3)
    signal = 0.2 * voiced + 0.02 * rng.standard_normal(t.size)
    signal[: 8000] = 0.0
    return torch.from_numpy(signal.astype(np.float32))


def run_cli(*arguments: str):
    errors = io.StringIO()
    with contextlib.redirect_stderr(errors), contextlib.redirect_stdout(io.StringIO()):
        status = cli.main([str(a) for a in arguments])
    return status, errors.getvalue().strip()


class Replicas(unittest.TestCase):
    """One tiny community-1 folder converted once for every test."""

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.TemporaryDirectory()
        cls.root = Path(cls.work.name)
        cls.folder = replica.write_community1(cls.root / "community-1", "tiny")
        cls.out = cls.root / "models"
        community1.convert(cls.folder, cls.out)

    @classmethod
    def tearDownClass(cls):
        cls.work.cleanup()


class ConvertedBundles(Replicas):
    def test_the_directory_holds_what_the_tool_and_the_online_diarizer_load(self):
        names = sorted(p.name for p in self.out.iterdir())
        self.assertEqual(names, ["Embedding.mlmodelc", "FBank.mlmodelc", "PldaRho.mlmodelc", "Segmentation.mlmodelc",
                                 "plda-parameters.json", "pyannote_segmentation.mlmodelc", "wespeaker_v2.mlmodelc"])
        features = {}
        for bundle in self.out.glob("*.mlmodelc"):
            manifest = read_manifest(bundle)
            features[bundle.name] = ([(f["name"], f["shape"]) for f in manifest["inputs"]],
                                     [(f["name"], f["shape"]) for f in manifest["outputs"]])
            self.assertTrue(manifest["metadata"]["converter"].startswith("tervane-models "))
        self.assertEqual(features["Segmentation.mlmodelc"], ([("audio", [1, 1, WINDOW])], [("segments", [1, 589, 7])]))
        # The filter bank and the convolutional trunk run once per window, the pooling per speaker.
        resnet, _ = embedding.load(self.folder / "embedding" / "pytorch_model.bin")
        values, frames = trunk_shape(resnet.config, WINDOW)
        self.assertEqual(features["FBank.mlmodelc"], ([("audio", [1, 1, WINDOW])], [("fbank_features", [1, values, frames])]))
        self.assertEqual(features["Embedding.mlmodelc"],
                         ([("fbank_features", [1, values, frames]), ("weights", [1, 589])], [("embedding", [1, 256])]))
        self.assertEqual(features["wespeaker_v2.mlmodelc"],
                         ([("waveform", [3, WINDOW]), ("mask", [3, 589])], [("embedding", [3, 256])]))
        self.assertEqual(features["PldaRho.mlmodelc"], ([("embeddings", [1, 256])], [("rho", [1, 128])]))

    def test_segmentation_bundle_gives_the_module_log_probabilities_for_a_batch(self):
        model, _ = segmentation.load(self.folder / "segmentation" / "pytorch_model.bin")
        program = torch.jit.load(str(self.out / "Segmentation.mlmodelc" / "model.pt"))
        batch = torch.stack([audio(1), audio(2)]).unsqueeze(1)
        with torch.no_grad():
            expected = model(batch)
            got = program(audio=batch)["segments"]
        self.assertEqual(tuple(got.shape), (2, 589, 7))
        torch.testing.assert_close(got, expected, rtol=0, atol=1e-5)
        torch.testing.assert_close(got.exp().sum(-1), torch.ones(2, 589), rtol=0, atol=1e-5)
        # Each window is its own: the second row does not depend on the first.
        with torch.no_grad():
            alone = program(audio=batch[1:])["segments"]
        torch.testing.assert_close(alone[0], got[1], rtol=0, atol=1e-5)

    def test_embedding_bundles_agree_with_each_other_and_with_the_module(self):
        resnet, layout = embedding.load(self.folder / "embedding" / "pytorch_model.bin")
        self.assertEqual(layout, "pyannote")
        fbank = torch.jit.load(str(self.out / "FBank.mlmodelc" / "model.pt"))
        offline = torch.jit.load(str(self.out / "Embedding.mlmodelc" / "model.pt"))
        online = torch.jit.load(str(self.out / "wespeaker_v2.mlmodelc" / "model.pt"))
        samples = audio(3)
        weights = (torch.arange(589) % 97 < 60).float().unsqueeze(0)
        with torch.no_grad():
            features = fbank(audio=samples.view(1, 1, -1))["fbank_features"]
            got = offline(fbank_features=features, weights=weights)["embedding"]
            expected = resnet(FilterBank()(samples.unsqueeze(0)), weights)
            waveform = torch.zeros(3, WINDOW)
            waveform[0] = samples
            mask = torch.zeros(3, 589)
            mask[0] = weights[0]
            rows = online(waveform=waveform, mask=mask)["embedding"]
        torch.testing.assert_close(got, expected, rtol=1e-4, atol=1e-4)
        torch.testing.assert_close(rows[:1], got, rtol=1e-4, atol=1e-4)
        self.assertTrue(torch.isfinite(rows).all(), "empty rows must not give NaN")

    def test_reduced_precision_bundles_stay_close_to_float32(self):
        """The guard for bfloat16 and int8 conversions: embeddings at a mean cosine similarity of
        at least 0.999 to float32's, segmentation probabilities within a hundredth."""
        resnet, _ = embedding.load(self.folder / "embedding" / "pytorch_model.bin")
        model, _ = segmentation.load(self.folder / "segmentation" / "pytorch_model.bin")
        batch = torch.stack([audio(seed) for seed in (5, 6, 7)])
        weights = torch.stack([(torch.arange(589) % period < 40).float() for period in (50, 97, 589)])
        with torch.no_grad():
            expected = resnet(FilterBank()(batch), weights)
            probabilities = model(batch.unsqueeze(1)).exp()
        for precision in ("bfloat16", "int8", "bfloat16+int8"):
            with self.subTest(precision=precision), tempfile.TemporaryDirectory() as folder:
                embedding.convert(self.folder / "embedding" / "pytorch_model.bin", Path(folder), precision)
                segmentation.convert(self.folder / "segmentation" / "pytorch_model.bin", Path(folder), precision)
                for bundle in ("FBank.mlmodelc", "Embedding.mlmodelc", "Segmentation.mlmodelc"):
                    self.assertEqual(read_manifest(Path(folder) / bundle)["metadata"]["precision"],
                                     embedding.PRECISIONS[precision])
                fbank = torch.jit.load(str(Path(folder) / "FBank.mlmodelc" / "model.pt"))
                pooling = torch.jit.load(str(Path(folder) / "Embedding.mlmodelc" / "model.pt"))
                program = torch.jit.load(str(Path(folder) / "Segmentation.mlmodelc" / "model.pt"))
                with torch.no_grad():
                    got = torch.cat([pooling(fbank_features=fbank(audio=batch[row].view(1, 1, -1))["fbank_features"],
                                             weights=weights[row:row + 1])["embedding"] for row in range(3)])
                    segments = program(audio=batch.unsqueeze(1))["segments"].exp()
                cosine = torch.nn.functional.cosine_similarity(got, expected, dim=1)
                self.assertGreaterEqual(float(cosine.mean()), 0.999, precision)
                self.assertLess(float(cosine.mean()), 1.0 - 1e-7, "the reduced network should differ at all")
                self.assertLess(float((segments - probabilities).abs().max()), 0.01, precision)

    def test_weights_reach_the_pooling_by_nearest_frame(self):
        # Weights on the first half only equal pooling over the network's first-half frames.
        resnet, _ = embedding.load(self.folder / "embedding" / "pytorch_model.bin")
        features = FilterBank()(audio(4).unsqueeze(0))
        with torch.no_grad():
            frames = resnet.frames(features)
            half = torch.zeros(1, 589)
            half[0, :295] = 1.0
            got = resnet(features, half)
            kept = frames[:, :, [i for i in range(frames.shape[2]) if math.floor(i * 589 / frames.shape[2]) < 295]]
            stats = torch.cat([kept.mean(2), kept.std(2, unbiased=True)], 1)
            expected = resnet.seg_1(stats)
        torch.testing.assert_close(got, expected, rtol=1e-3, atol=1e-3)

    def test_wespeaker_own_layout_converts_to_the_same_network(self):
        own = replica.write_embedding(self.root / "wespeaker.pt", "tiny", layout="wespeaker")
        raw = torch.load(str(own))
        self.assertIn("projection.weight", raw)
        self.assertFalse(any(name.startswith("resnet.") for name in raw))
        resnet, layout = embedding.load(own)
        packaged, _ = embedding.load(self.folder / "embedding" / "pytorch_model.bin")
        self.assertEqual(layout, "wespeaker")
        for name, tensor in packaged.state_dict().items():
            torch.testing.assert_close(resnet.state_dict()[name], tensor, rtol=0, atol=0)


class FilterBankAgainstTorchaudio(unittest.TestCase):
    def test_matches_kaldi_fbank_with_the_same_settings(self):
        rng = np.random.default_rng(5)
        cases = {
            "voiced": audio(6, 2.0),
            "quiet noise": torch.from_numpy((1e-4 * rng.standard_normal(16000)).astype(np.float32)),
            "odd length": audio(7, 1.2345),
        }
        bank = FilterBank()
        for name, samples in cases.items():
            with self.subTest(name):
                expected = torchaudio.compliance.kaldi.fbank(
                    samples.unsqueeze(0) * 32768, num_mel_bins=80, frame_length=25, frame_shift=10, dither=0.0,
                    window_type="hamming", use_energy=False, sample_frequency=16000)
                expected = expected - expected.mean(0, keepdim=True)
                got = bank(samples.unsqueeze(0))[0]
                self.assertEqual(got.shape, expected.shape)
                torch.testing.assert_close(got, expected, rtol=0, atol=2e-3)


class PldaProjection(unittest.TestCase):
    def test_bundle_projects_as_the_formula_says(self):
        with tempfile.TemporaryDirectory() as work:
            xvec, plda_file = replica.write_plda(Path(work) / "plda")
            bundle, document = plda.convert(xvec, plda_file, Path(work) / "out")
            program = torch.jit.load(str(bundle / "model.pt"))
            t, p = np.load(xvec), np.load(plda_file)
            psi_json = np.frombuffer(base64.b64decode(json.loads(document.read_text())["tensors"]["psi"]["data_base64"]),
                                     dtype="<f4")
        # The generalised eigenproblem solved independently: eig(W^-1 B), W-normalised, descending.
        tr, psi = p["tr"].astype(np.float64), p["psi"].astype(np.float64)
        within = np.linalg.inv(tr.T @ tr)
        between = np.linalg.inv(tr.T @ np.diag(1 / psi) @ tr)
        values, vectors = np.linalg.eig(np.linalg.solve(within, between))
        values, vectors = values.real, vectors.real
        order = np.argsort(values)[::-1]
        values, vectors = values[order], vectors[:, order]
        vectors /= np.sqrt(np.einsum("ij,jk,ki->i", vectors.T, within, vectors))
        np.testing.assert_allclose(psi_json, values, rtol=1e-5)

        embeddings = np.random.default_rng(8).standard_normal((5, 256)).astype(np.float32)
        x = embeddings.astype(np.float64) - t["mean1"]
        x = np.sqrt(256) * x / np.linalg.norm(x, axis=1, keepdims=True)
        x = x @ t["lda"] - t["mean2"]
        x = np.sqrt(128) * x / np.linalg.norm(x, axis=1, keepdims=True)
        expected = (x - p["mu"]) @ vectors
        with torch.no_grad():
            got = program(embeddings=torch.from_numpy(embeddings))["rho"].double().numpy()
        # Eigenvector signs are the solver's choice; VBx does not depend on them.
        signs = np.sign(np.sum(got * expected, axis=0))
        np.testing.assert_allclose(got * signs, expected, rtol=0, atol=1e-4)


class RestrictedUnpickling(unittest.TestCase):
    def test_framework_classes_load_and_any_other_global_is_refused(self):
        with tempfile.TemporaryDirectory() as work:
            good = replica.write_segmentation(Path(work) / "good.bin", "tiny")
            checkpoint = load_checkpoint(good)
            specifications = checkpoint["pyannote.audio"]["specifications"]
            self.assertIsInstance(specifications, Specifications)
            self.assertEqual(specifications.state["problem"], Problem(1))

            foreign = Path(work) / "foreign.bin"
            torch.save({"state_dict": collections.OrderedDict(), "extra": collections.Counter("ab")}, str(foreign))
            with self.assertRaisesRegex(ModelToolError, "refusing the global collections.Counter"):
                load_checkpoint(foreign)


class UserErrors(unittest.TestCase):
    def test_errors_are_one_line_naming_the_problem(self):
        with tempfile.TemporaryDirectory() as work:
            root = Path(work)
            seg = replica.write_segmentation(root / "seg.bin", "tiny")
            emb = replica.write_embedding(root / "emb.bin", "tiny")
            xvec, plda_file = replica.write_plda(root / "plda")
            bad_shape = root / "bad-shape.npz"
            arrays = dict(np.load(plda_file))
            np.savez(bad_shape, **{**arrays, "tr": arrays["tr"][:, :127]})
            singular = root / "singular.npz"
            np.savez(singular, **{**arrays, "tr": np.zeros((128, 128), np.float32)})
            text = root / "notes.txt"
            text.write_text("not a checkpoint")
            cases = [
                (("convert", "segmentation", root / "missing.bin", root / "out"), "missing.bin: no such file"),
                (("convert", "segmentation", emb, root / "out"),
                 "a checkpoint of WeSpeakerResNet34, not of PyanNet"),
                (("convert", "embedding", seg, root / "out"), "a checkpoint of PyanNet, not of WeSpeakerResNet34"),
                (("convert", "embedding", text, root / "out"), "not a PyTorch checkpoint"),
                (("convert", "plda", xvec, bad_shape, root / "out"), "array tr has shape [128, 127], expected [128, 128]"),
                (("convert", "plda", xvec, singular, root / "out"), "tr is not invertible"),
                (("convert", "plda", plda_file, plda_file, root / "out"), "no array mean1"),
                (("convert", "community-1", root, root / "out"), "not a speaker-diarization-community-1 folder"),
            ]
            for arguments, message in cases:
                with self.subTest(message):
                    status, error = run_cli(*arguments)
                    self.assertEqual(status, 1)
                    self.assertIn(message, error)
                    self.assertTrue(error.startswith("tervane-models: "))
                    self.assertEqual(error.count("\n"), 0)


class PublishedSizes(unittest.TestCase):
    def test_full_size_networks_have_the_published_parameter_counts(self):
        count = lambda module: sum(p.numel() for p in module.parameters())
        self.assertEqual(count(PyanNet()), 1_473_265)
        # The published ResNet figure counts convolutions and the embedding layer; batch
        # norms come on top.
        resnet = ResNet()
        norms = sum(count(m) for m in resnet.modules() if isinstance(m, torch.nn.BatchNorm2d))
        self.assertEqual(count(resnet) - norms, 6_625_824)


if __name__ == "__main__":
    unittest.main()
