"""Parakeet replica -> converter round trip on a tiny replica: archive layout, the four programs
against the modules, manifests and vocabulary, half storage, the library's blank, the biased
replica's decisions, and the converter's messages for checkpoints it cannot take."""

import contextlib
import hashlib
import io
import json
import os
import re
import tarfile
import tempfile
import unittest
from pathlib import Path
from unittest import mock

import sentencepiece
import torch
import yaml

from tervane_models import cli
from tervane_models.architectures.parakeet import ParakeetConfig, tdt_decision
from tervane_models.bundle import read_manifest
from tervane_models.convert import parakeet as converter
from tervane_models.errors import ModelToolError
from tervane_models.replica import parakeet as replica

BUNDLES = ("Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecision.mlmodelc")


def rewrite(source: Path, target: Path, config_edit=None, state_edit=None, drop=()):
    """Copies a .nemo archive, editing its configuration or state dict on the way."""
    with tarfile.open(source, "r:") as archive, tarfile.open(target, "w:") as out:
        for member in archive.getmembers():
            name = member.name.lstrip("./")
            if name in drop:
                continue
            data = archive.extractfile(member).read() if member.isfile() else None
            if name == "model_config.yaml" and config_edit:
                config = yaml.safe_load(data)
                config_edit(config)
                data = yaml.safe_dump(config).encode()
            if name == "model_weights.ckpt" and state_edit:
                state = torch.load(io.BytesIO(data))
                state_edit(state)
                buffer = io.BytesIO()
                torch.save(state, buffer)
                data = buffer.getvalue()
            if data is not None:
                member.size = len(data)
            out.addfile(member, io.BytesIO(data) if data is not None else None)
    return target


class ParakeetConversionTests(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        torch.manual_seed(0)
        cls.work = tempfile.TemporaryDirectory(prefix="tervane-parakeet-")
        cls.root = Path(cls.work.name)
        cls.nemo = replica.write_replica(cls.root / "tiny.nemo", "v3", "tiny")
        with contextlib.redirect_stderr(io.StringIO()):
            converter.convert(cls.nemo, cls.root / "out", version="v3")
        cls.model = converter.build_model(converter.read_checkpoint(cls.nemo))

    @classmethod
    def tearDownClass(cls):
        cls.work.cleanup()

    def load(self, bundle, directory="out"):
        return torch.jit.load(str(self.root / directory / bundle / "model.pt"))

    # --- the replica archive ---------------------------------------------------------------

    def test_replica_has_the_published_layout(self):
        with open(self.nemo, "rb") as file:
            self.assertNotEqual(file.read(2), b"\x1f\x8b")  # not gzip: a plain tar
        with tarfile.open(self.nemo, "r:") as archive:
            names = [member.name for member in archive.getmembers()]
            config = yaml.safe_load(archive.extractfile("./model_config.yaml").read())
            text = archive.extractfile("./model_config.yaml").read().decode()
            state = torch.load(archive.extractfile("./model_weights.ckpt"))
        self.assertIn("./model_config.yaml", names)
        self.assertIn("./model_weights.ckpt", names)
        self.assertNotIn("${", text)
        for key in ("model_path", "vocab_path", "spe_tokenizer_vocab"):
            reference = config["tokenizer"][key]
            self.assertRegex(reference, r"^nemo:[0-9a-f]{32}_")
            self.assertIn("./" + reference[len("nemo:"):], names)
        # 2 front-end buffers, 12 subsampling tensors, 29 per layer, 9 decoder, 6 joint
        self.assertEqual(len(state), 2 + 12 + 29 * 2 + 9 + 6)
        self.assertTrue(torch.all(state["decoder.prediction.embed.weight"][128] == 0))
        self.assertTrue(all(bool((state[key] > 0).all()) for key in state if key.endswith("running_var")))
        self.assertEqual(state["encoder.layers.0.conv.batch_norm.num_batches_tracked"].dtype, torch.int64)

    # --- the programs ------------------------------------------------------------------------

    def test_programs_compute_what_the_modules_compute(self):
        audio = torch.zeros(1, 240000)
        audio[0, :30000] = torch.randn(30000) * 0.1
        length = torch.tensor([30000], dtype=torch.int32)
        with torch.no_grad():
            mel, mel_length = self.model.preprocessor(audio, length)
            encoded, encoded_length = self.model.encoder(mel, mel_length)
            got = self.load("Preprocessor.mlmodelc")(audio_signal=audio, audio_length=length)
            self.assertTrue(torch.equal(got["mel"], mel))
            self.assertEqual(got["mel_length"].dtype, torch.int32)
            got = self.load("Encoder.mlmodelc")(mel=got["mel"], mel_length=got["mel_length"])
            torch.testing.assert_close(got["encoder"], encoded)
            self.assertEqual(int(got["encoder_length"][0]), int(encoded_length[0]))

            state = torch.randn(2, 1, 640) * 0.1, torch.randn(2, 1, 640) * 0.1
            decoder = self.load("Decoder.mlmodelc")
            got = decoder(targets=torch.tensor([[7]], dtype=torch.int32), target_length=torch.tensor([1], dtype=torch.int32),
                          h_in=state[0], c_in=state[1])
            prediction, hidden, cell = self.model.decoder(torch.tensor([[7]]), *state)
            self.assertEqual(tuple(got["decoder"].shape), (1, 640, 1))
            torch.testing.assert_close(got["decoder"][0, :, 0], prediction[0, 0])
            torch.testing.assert_close(got["h_out"], hidden)
            torch.testing.assert_close(got["c_out"], cell)

            joint = self.load("JointDecision.mlmodelc")
            for frame in range(4):
                step = encoded[:, :, frame:frame + 1]
                got = joint(encoder_step=step, decoder_step=prediction.transpose(1, 2))
                token, probability, duration = tdt_decision(self.model.joint(step[0, :, 0], prediction[0, 0]), 128)
                self.assertEqual(int(got["token_id"]), int(token) if int(token) != 128 else 8192)
                self.assertAlmostEqual(float(got["token_prob"]), float(probability), places=6)
                self.assertEqual(int(got["duration"]), int(duration))
                for name, dtype in (("token_id", torch.int32), ("token_prob", torch.float32), ("duration", torch.int32)):
                    self.assertEqual((tuple(got[name].shape), got[name].dtype), ((1, 1, 1), dtype))

    def test_library_blank_reads_and_decides_as_the_checkpoint_blank(self):
        decoder = self.load("Decoder.mlmodelc")
        zeros = torch.zeros(2, 1, 640)
        one = torch.tensor([1], dtype=torch.int32)
        outputs = [decoder(targets=torch.tensor([[token]], dtype=torch.int32), target_length=one, h_in=zeros, c_in=zeros)
                   ["decoder"] for token in (128, 1024, 8192, -1)]
        for output in outputs[1:]:
            self.assertTrue(torch.equal(output, outputs[0]))
        program = converter.JointProgram(self.model, blank_id=8192)
        with torch.no_grad():
            program.joint.joint_net[2].bias[128] += 1000.0
            try:
                scripted = torch.jit.script(program)
                got = scripted(encoder_step=torch.zeros(1, 1024, 1), decoder_step=torch.zeros(1, 640, 1))
            finally:
                program.joint.joint_net[2].bias[128] -= 1000.0
        self.assertEqual(int(got["token_id"]), 8192)
        self.assertAlmostEqual(float(got["token_prob"]), 1.0, places=5)

    def test_manifests_and_vocabulary(self):
        digest = hashlib.sha256(self.nemo.read_bytes()).hexdigest()
        contract = {
            "Preprocessor.mlmodelc": ({"audio_signal": "float32", "audio_length": "int32"},
                                      {"mel": "float32", "mel_length": "int32"}),
            "Encoder.mlmodelc": ({"mel": "float32", "mel_length": "int32"},
                                 {"encoder": "float32", "encoder_length": "int32"}),
            "Decoder.mlmodelc": ({"targets": "int32", "target_length": "int32", "h_in": "float32", "c_in": "float32"},
                                 {"decoder": "float32", "h_out": "float32", "c_out": "float32"}),
            "JointDecision.mlmodelc": ({"encoder_step": "float32", "decoder_step": "float32"},
                                       {"token_id": "int32", "token_prob": "float32", "duration": "int32"}),
        }
        for bundle, (inputs, outputs) in contract.items():
            with self.subTest(bundle=bundle):
                manifest = read_manifest(self.root / "out" / bundle)
                self.assertEqual({f["name"]: f["dataType"] for f in manifest["inputs"]}, inputs)
                self.assertEqual({f["name"]: f["dataType"] for f in manifest["outputs"]}, outputs)
                metadata = manifest["metadata"]
                self.assertEqual((metadata["source"], metadata["sourceSHA256"], metadata["modelVersion"],
                                  metadata["precision"], metadata["blankId"]),
                                 ("tiny.nemo", digest, "v3", "float32", "8192"))
                self.assertTrue(metadata["converter"].startswith("parakeet-"))
        vocabulary = json.loads((self.root / "out" / "parakeet_vocab.json").read_text(encoding="utf-8"))
        with tarfile.open(self.nemo, "r:") as archive:
            member = next(m for m in archive.getmembers() if m.name.endswith("_tokenizer.model"))
            processor = sentencepiece.SentencePieceProcessor()
            processor.LoadFromSerializedProto(archive.extractfile(member).read())
        self.assertEqual(vocabulary, {str(i): processor.IdToPiece(i) for i in range(processor.GetPieceSize())})
        self.assertEqual(len(vocabulary), 128)

    def test_half_storage_loads_as_float32_weights(self):
        with contextlib.redirect_stderr(io.StringIO()):
            converter.convert(self.nemo, self.root / "half", precision="float16-weights", version="v3")
        full = (self.root / "out" / "Encoder.mlmodelc" / "model.pt").stat().st_size
        half = (self.root / "half" / "Encoder.mlmodelc" / "model.pt").stat().st_size
        self.assertLess(half, 0.6 * full)
        encoder = self.load("Encoder.mlmodelc", "half")
        layer = getattr(encoder.encoder.layers, "1")
        for weight in (encoder.encoder.pre_encode.out.weight, layer.self_attn.linear_q.weight,
                       layer.conv.depthwise_conv.weight, getattr(encoder.encoder.pre_encode.conv, "0").weight):
            self.assertEqual(weight.dtype, torch.float32)
        # The same model with its weights rounded to float16 computes exactly what the half bundle does.
        rounded = converter.build_model(converter.read_checkpoint(self.nemo))
        with torch.no_grad():
            for module in rounded.encoder.modules():
                if isinstance(module, (torch.nn.Linear, torch.nn.Conv1d, torch.nn.Conv2d)):
                    module.weight.copy_(module.weight.half().float())
            mel = torch.randn(1, 128, 300)
            length = torch.tensor([300], dtype=torch.int32)
            expected, _ = rounded.encoder(mel, length)
            got = encoder(mel=mel, mel_length=length)["encoder"]
            reference, _ = self.model.encoder(mel, length)
        torch.testing.assert_close(got, expected, atol=1e-5, rtol=1e-5)
        self.assertGreater(float((got - reference).abs().max()), 0.0)

    def test_laid_out_linear_layers_compute_what_the_plain_ones_do(self):
        """The runtime calls lay_out_weights after loading; the float32 encoder's linear layers
        then run on oneDNN, with the same results. The joint stays on the plain path."""
        encoder = self.load("Encoder.mlmodelc")
        mel = torch.randn(1, 128, 300, generator=torch.Generator().manual_seed(6))
        length = torch.tensor([300], dtype=torch.int32)
        plain = encoder(mel=mel, mel_length=length)["encoder"]
        laid_out = [m for m in encoder.modules() if hasattr(m, "lay_out_weights")]
        self.assertGreater(len(laid_out), 0)
        for module in laid_out:
            module.lay_out_weights()
        self.assertTrue(encoder.encoder.pre_encode.out.weight.is_mkldnn)
        torch.testing.assert_close(encoder(mel=mel, mel_length=length)["encoder"], plain, atol=1e-4, rtol=1e-4)
        joint = self.load("JointDecision.mlmodelc")
        self.assertFalse(any(hasattr(m, "lay_out_weights") for m in joint.modules()))

    def test_reduced_precision_stays_close_to_float32(self):
        """bfloat16 and int8 compute: the manifest says which, and the encoder's output stays
        within a few percent of float32's (relative to its norm). The decisions are checked
        through the library on the biased replica."""
        mel = torch.randn(1, 128, 300, generator=torch.Generator().manual_seed(3))
        length = torch.tensor([300], dtype=torch.int32)
        reference = self.load("Encoder.mlmodelc")(mel=mel, mel_length=length)["encoder"]
        for precision, bound in (("bfloat16", 0.03), ("int8", 0.05), ("bfloat16+int8", 0.05)):
            with self.subTest(precision=precision):
                with contextlib.redirect_stderr(io.StringIO()):
                    converter.convert(self.nemo, self.root / precision, precision=precision, version="v3")
                for bundle in ("Encoder.mlmodelc", "JointDecision.mlmodelc", "Decoder.mlmodelc"):
                    self.assertEqual(read_manifest(self.root / precision / bundle)["metadata"]["precision"],
                                     converter.PRECISIONS[precision])
                got = self.load("Encoder.mlmodelc", precision)(mel=mel, mel_length=length)["encoder"]
                self.assertEqual(got.dtype, torch.float32)
                relative = float((got - reference).norm() / reference.norm())
                self.assertGreater(relative, 0.0)
                self.assertLess(relative, bound, precision)

    # --- decisions of the converter ----------------------------------------------------------

    def test_version_follows_the_vocabulary_size(self):
        for size, requested, expected in ((1024, None, "v2"), (8192, None, "v3"), (128, "v2", "v2"),
                                          (128, None, ModelToolError), (8192, "v2", ModelToolError)):
            with self.subTest(size=size, requested=requested):
                if expected is ModelToolError:
                    with self.assertRaises(ModelToolError):
                        converter.model_version(size, requested, "x.nemo")
                else:
                    self.assertEqual(converter.model_version(size, requested, "x.nemo"), expected)

    def test_sentence_end_ids_are_checked_in_an_8192_vocabulary(self):
        pieces = [f"p{i}" for i in range(8192)]
        for piece, index in converter.SENTENCE_END_IDS.items():
            pieces[index] = piece
        misplaced = list(pieces)
        misplaced[7883], misplaced[100] = misplaced[100], "."
        config = ParakeetConfig(vocab_size=8192)
        for case, listed, warns in (("in place", pieces, False), ("misplaced", misplaced, True)):
            with self.subTest(case=case):
                checkpoint = converter.Checkpoint(Path("v3.nemo"), "", {}, {}, listed)
                errors = io.StringIO()
                with contextlib.redirect_stderr(errors):
                    self.assertEqual(converter.vocabulary(checkpoint, config), listed)
                lines = errors.getvalue().splitlines()
                self.assertEqual(len(lines), 1 if warns else 0)
                if warns:
                    self.assertIn('"." at 100 (not 7883)', lines[0])

    def test_cache_folder(self):
        with mock.patch.dict(os.environ, {"XDG_DATA_HOME": "/data", "HOME": "/home/u"}):
            self.assertEqual(converter.cache_directory("v3"), Path("/data/Tervane/Models/parakeet-tdt-0.6b-v3-coreml"))
        with mock.patch.dict(os.environ, {"HOME": "/home/u"}):
            os.environ.pop("XDG_DATA_HOME", None)
            self.assertEqual(converter.cache_directory("v2"),
                             Path("/home/u/.local/share/Tervane/Models/parakeet-tdt-0.6b-v2-coreml"))

    def test_encoder_biases_are_taken_from_the_weights(self):
        def add_biases(state):
            for key in list(state):
                if re.match(r"encoder\.layers\.\d+\.(feed_forward\d\.linear\d|self_attn\.linear_[qkvo]\w*|conv\.\w+_conv\d?)\.weight$", key) \
                        and "linear_pos" not in key:
                    state[key[:-len("weight")] + "bias"] = torch.randn(state[key].shape[0]) * 0.1

        def omit_use_bias(config):
            del config["encoder"]["use_bias"]

        # (case, configuration edit, weights edit, encoder biases expected, warning expected)
        cases = (("biases, use_bias absent (default true)", omit_use_bias, add_biases, True, False),
                 ("biases, use_bias false", None, add_biases, True, True),
                 ("no biases, use_bias absent", omit_use_bias, None, False, True))
        for case, config_edit, state_edit, biased, warns in cases:
            with self.subTest(case=case):
                edited = rewrite(self.nemo, self.root / "edited.nemo", config_edit, state_edit)
                errors = io.StringIO()
                with contextlib.redirect_stderr(errors):
                    model = converter.build_model(converter.read_checkpoint(edited))
                self.assertEqual(model.config.use_bias, biased)
                self.assertEqual(model.encoder.layers[1].self_attn.linear_q.bias is not None, biased)
                self.assertEqual("use_bias" in errors.getvalue(), warns)

    def test_checkpoints_it_cannot_take_fail_with_one_clear_line(self):
        def another_model(config):
            config["decoder"] = {"_target_": "nemo.collections.asr.modules.ConvASRDecoder", "num_classes": 128}
            del config["joint"]

        def wrong_shape(state):
            state["encoder.layers.1.self_attn.linear_q.weight"] = torch.zeros(1024, 512)

        def missing(state):
            del state["joint.joint_net.2.bias"]

        def unexpected(state):
            state["encoder.layers.2.norm_out.weight"] = torch.zeros(1024)

        (self.root / "noise.nemo").write_bytes(os.urandom(4096))
        cases = (
            ("missing file", self.root / "absent.nemo", f"{self.root / 'absent.nemo'}: no such checkpoint file"),
            ("not a tar", self.root / "noise.nemo", "noise.nemo is not a .nemo checkpoint: not a tar archive"),
            ("no configuration", lambda: rewrite(self.nemo, self.root / "bad.nemo", drop=("model_config.yaml",)),
             "bad.nemo is not a .nemo checkpoint: it has no model_config.yaml"),
            ("another model", lambda: rewrite(self.nemo, self.root / "bad.nemo", config_edit=another_model),
             "bad.nemo is not a Parakeet TDT checkpoint: its decoder is nemo.collections.asr.modules.ConvASRDecoder"),
            ("wrong shape", lambda: rewrite(self.nemo, self.root / "bad.nemo", state_edit=wrong_shape),
             "bad.nemo: tensor encoder.layers.1.self_attn.linear_q.weight has shape [1024, 512], expected [1024, 1024]"),
            ("missing tensor", lambda: rewrite(self.nemo, self.root / "bad.nemo", state_edit=missing),
             "bad.nemo: the checkpoint has no tensor joint.joint_net.2.bias (expected shape [134])"),
            ("unexpected tensor", lambda: rewrite(self.nemo, self.root / "bad.nemo", state_edit=unexpected),
             "bad.nemo: unexpected tensor encoder.layers.2.norm_out.weight [1024] in the checkpoint"),
        )
        for case, source, message in cases:
            with self.subTest(case=case):
                path = source() if callable(source) else source
                errors = io.StringIO()
                with contextlib.redirect_stderr(errors):
                    status = cli.main(["convert", "parakeet", str(path), str(self.root / "refused"), "--version", "v3"])
                self.assertEqual(status, 1)
                lines = errors.getvalue().splitlines()
                self.assertEqual(len(lines), 1, errors.getvalue())
                self.assertTrue(lines[0].startswith("tervane-models: " + message), lines[0])
                self.assertFalse((self.root / "refused").exists())


class BiasedReplicaTests(unittest.TestCase):
    def test_greedy_decoding_emits_the_chosen_tokens_at_their_frames(self):
        model = replica.random_model(replica.SIZES["tiny"])
        sequence = replica.parse_bias_tokens("17:2,42:0,5:3,99:1,63:4", 128)
        replica.bias_toward(model, sequence)
        frames = torch.randn(20, 1024) * 3  # the joint ignores the audio
        hidden = cell = torch.zeros(2, 1, 640)
        emitted, t = [], 0
        with torch.no_grad():
            prediction, hidden, cell = model.decoder(torch.tensor([[8192]]), hidden, cell)
            while t < 20 and len(emitted) < 10:
                token, _, duration = tdt_decision(model.joint(frames[t], prediction[0, 0]), 128)
                if int(token) == 128:
                    t += max(1, int(duration))
                    continue
                emitted.append((int(token), t))
                prediction, hidden, cell = model.decoder(token.view(1, 1), hidden, cell)
                t += int(duration)
        self.assertEqual(emitted, [(17, 0), (42, 2), (5, 2), (99, 5), (63, 6)])

    def test_a_speech_rate_replica_decodes_at_that_pace(self):
        # 20 s of encoder frames (12.5 a second): about 4 tokens a second, two frames a decision.
        model = replica.random_model(replica.SIZES["tiny"])
        replica.speak_at(model, 4.0)
        frames = torch.randn(250, 1024, generator=torch.Generator().manual_seed(3))
        hidden = cell = torch.zeros(2, 1, 640)
        tokens = decisions = t = 0
        with torch.no_grad():
            prediction, hidden, cell = model.decoder(torch.tensor([[128]]), hidden, cell)
            while t < 250:
                token, _, duration = tdt_decision(model.joint(frames[t], prediction[0, 0]), 128)
                decisions += 1
                self.assertEqual(int(duration), 2)
                if int(token) != 128:
                    tokens += 1
                    prediction, hidden, cell = model.decoder(token.view(1, 1), hidden, cell)
                t += 2
        self.assertEqual(decisions, 125)
        self.assertTrue(60 <= tokens <= 100, tokens)

    def test_bias_tokens_are_validated(self):
        for text in ("5,5", "200", "3:7", "x"):
            with self.subTest(text=text):
                with self.assertRaises(ModelToolError):
                    replica.parse_bias_tokens(text, 128)


if __name__ == "__main__":
    unittest.main()
