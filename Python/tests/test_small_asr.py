"""The small recognition model's export: bundle contracts, the sparse vocabulary layout, and
programs that compute what the trained model computes."""

import json
import math
import tempfile
import unittest
from pathlib import Path

import sentencepiece
import torch

from tervane_models.architectures.small_asr import SmallAsr, SmallAsrConfig, greedy_decode
from tervane_models.bundle import read_manifest
from tervane_models.data import text
from tervane_models.export.small_asr import SENTENCE_END_IDS, SPARSE_BLANK, export
from tervane_models.training.asr import (VOCABULARY_LAYERS, carried_rows, carried_vocabulary_layers, ctc_greedy,
                                         remapped_optimizer_state, word_error_rate)
from tervane_models.training.evaluation import decode_with_bundles

SENTENCES = [
    "the quick brown fox jumps over the lazy dog.", "is it raining in london today?", "stop right there!",
    "we bought three apples, two pears and a melon.", "where did you put my keys?", "what a lovely day!",
    "the meeting starts at nine o'clock.", "please call me back tomorrow.", "how many people came?",
    "i can't believe it worked!", "she reads a book every week.", "they moved to paris last year.",
]


def tiny_tokenizer(directory: Path, vocab_size: int = 60):
    corpus = directory / "corpus.txt"
    corpus.write_text("\n".join(SENTENCES * 4) + "\n", encoding="utf-8")
    prefix = directory / f"tiny-{vocab_size}"
    sentencepiece.SentencePieceTrainer.train(
        input=str(corpus), model_prefix=str(prefix), vocab_size=vocab_size, model_type="unigram",
        user_defined_symbols=[".", "?", "!", ","], unk_id=0, bos_id=-1, eos_id=-1, pad_id=-1,
        hard_vocab_limit=False, minloglevel=2)
    processor = sentencepiece.SentencePieceProcessor()
    processor.Load(str(prefix) + ".model")
    return processor


def tiny_model(vocab_size: int, ctc_top: bool = False) -> SmallAsr:
    torch.manual_seed(3)
    config = SmallAsrConfig(subsampling_channels=8, width=32, fast_layers=1, layers=1, heads=2, feed_forward=64, conv_kernel=5,
                            vocab_size=vocab_size, embedding=16, joint=24, dropout=0.0, ctc_top=ctc_top)
    model = SmallAsr(config).eval()
    with torch.no_grad():  # what the bundles store: float16 weights
        for parameter in model.parameters():
            parameter.copy_(parameter.half().float())
    return model


class ExportedBundles(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.directory = tempfile.TemporaryDirectory()
        root = Path(cls.directory.name)
        cls.tokenizer = tiny_tokenizer(root)
        cls.model = tiny_model(cls.tokenizer.get_piece_size())
        export(cls.model, cls.tokenizer, root / "asr", {"training_step": "0"})
        cls.bundles = root / "asr"
        cls.programs = {name: torch.jit.load(str(cls.bundles / f"{name}.mlmodelc" / "model.pt"))
                        for name in ("Preprocessor", "Encoder", "Decoder", "JointDecision")}
        generator = torch.Generator().manual_seed(5)
        cls.audio = torch.randn(30000, generator=generator) * 0.05 * torch.sin(torch.arange(30000) / 900.0)

    @classmethod
    def tearDownClass(cls):
        cls.directory.cleanup()

    def test_manifests_declare_the_library_contracts(self):
        expected = {
            "Preprocessor": ({"audio_signal": ("float32", [1, 240000]), "audio_length": ("int32", [1])},
                             {"mel": ("float32", [1, 80, 1501]), "mel_length": ("int32", [1])}),
            "Encoder": ({"mel": ("float32", [1, 80, 1501]), "mel_length": ("int32", [1])},
                        {"encoder": ("float32", [1, 1024, 188]), "encoder_length": ("int32", [1])}),
            "Decoder": ({"targets": ("int32", [1, 1]), "target_length": ("int32", [1]),
                         "h_in": ("float32", [2, 1, 640]), "c_in": ("float32", [2, 1, 640])},
                        {"decoder": ("float32", [1, 640, 1]), "h_out": ("float32", [2, 1, 640]),
                         "c_out": ("float32", [2, 1, 640])}),
            "JointDecision": ({"encoder_step": ("float32", [1, 1024, 1]), "decoder_step": ("float32", [1, 640, 1])},
                              {"token_id": ("int32", [1, 1, 1]), "token_prob": ("float32", [1, 1, 1]),
                               "duration": ("int32", [1, 1, 1])}),
        }
        for name, (inputs, outputs) in expected.items():
            with self.subTest(bundle=name):
                manifest = read_manifest(self.bundles / f"{name}.mlmodelc")
                self.assertEqual({f["name"]: (f["dataType"], f["shape"]) for f in manifest["inputs"]}, inputs)
                self.assertEqual({f["name"]: (f["dataType"], f["shape"]) for f in manifest["outputs"]}, outputs)
        audio = read_manifest(self.bundles / "Preprocessor.mlmodelc")["inputs"][0]
        self.assertEqual(audio["shapeConstraint"]["sizeRangeForDimension"], [[1, 1], [1, -1]])

    def test_vocabulary_uses_the_sparse_layout(self):
        vocabulary = json.loads((self.bundles / "parakeet_vocab.json").read_text(encoding="utf-8"))
        for piece, sparse in SENTENCE_END_IDS.items():
            self.assertEqual(vocabulary[str(sparse)], piece)
        self.assertNotIn(str(SPARSE_BLANK), vocabulary)
        self.assertEqual(vocabulary["0"], "")  # the unknown piece writes nothing
        self.assertEqual(len(vocabulary), self.tokenizer.get_piece_size())
        self.assertTrue(all(0 <= int(key) < SPARSE_BLANK for key in vocabulary))
        self.assertTrue(any(piece.startswith("\u2581") for piece in vocabulary.values()))

    def test_programs_store_half_and_compute_in_float(self):
        decoder_bytes = (self.bundles / "Decoder.mlmodelc" / "model.pt").stat().st_size
        lstm_float_bytes = 4 * sum(p.numel() for p in self.model.prediction.parameters())
        self.assertLess(decoder_bytes, 0.6 * lstm_float_bytes)
        for name in ("Encoder", "Decoder", "JointDecision"):
            dtypes = {value.dtype for value in self.programs[name].store.weights.values()}
            self.assertEqual(dtypes, {torch.float32}, name)

    def test_laid_out_encoder_computes_what_the_plain_one_does(self):
        with tempfile.TemporaryDirectory() as folder:
            export(self.model, self.tokenizer, Path(folder), {})
            encoder = torch.jit.load(str(Path(folder) / "Encoder.mlmodelc" / "model.pt"))
        mel = self.programs["Preprocessor"](self.audio.reshape(1, -1), torch.tensor([self.audio.numel()]))
        plain = encoder(mel["mel"], mel["mel_length"])["encoder"]
        encoder.store.lay_out_weights()
        self.assertTrue(encoder.store.weights["layers.0.ff1_in.weight"].is_mkldnn)
        torch.testing.assert_close(encoder(mel["mel"], mel["mel_length"])["encoder"], plain, atol=1e-5, rtol=1e-5)

    def test_bfloat16_export_computes_the_encoders_linear_layers_in_bfloat16(self):
        with tempfile.TemporaryDirectory() as folder:
            export(self.model, self.tokenizer, Path(folder), {}, precision="bfloat16")
            encoder = torch.jit.load(str(Path(folder) / "Encoder.mlmodelc" / "model.pt"))
            precision = read_manifest(Path(folder) / "Encoder.mlmodelc")["metadata"]["precision"]
        weights = encoder.store.weights
        self.assertEqual(weights["layers.0.ff1_in.weight"].dtype, torch.bfloat16)
        self.assertEqual(weights["layers.0.ff1_norm.weight"].dtype, torch.float32)
        self.assertIn("bfloat16", precision)
        mel = self.programs["Preprocessor"](self.audio.reshape(1, -1), torch.tensor([self.audio.numel()]))
        reference = self.programs["Encoder"](mel["mel"], mel["mel_length"])["encoder"]
        got = encoder(mel["mel"], mel["mel_length"])["encoder"]
        self.assertEqual(got.dtype, torch.float32)
        relative = float((got - reference).norm() / reference.norm())
        self.assertGreater(relative, 0.0)
        self.assertLess(relative, 0.03)

    def test_padding_after_the_audio_changes_no_valid_frame(self):
        outputs = []
        for window in (self.audio.numel() + 3000, 240000):
            _, encoded = decode_with_bundles(self.programs, self.audio, window=window, max_symbols=1)
            outputs.append(encoded)
        expected_frames = math.ceil(math.ceil(math.ceil((self.audio.numel() // 160 + 1) / 2) / 2) / 2)
        for encoded in outputs:
            self.assertEqual(encoded["encoder_length"].dtype, torch.int32)
            self.assertEqual(int(encoded["encoder_length"][0]), expected_frames)
        self.assertEqual(outputs[1]["encoder"].shape, (1, 1024, 188))
        short, full = (encoded["encoder"][:, :, :expected_frames] for encoded in outputs)
        torch.testing.assert_close(short, full, atol=1e-4, rtol=1e-4)
        self.assertEqual(float(full[:, 32:, :].abs().max()), 0.0)

    def test_bundles_decode_as_the_trained_model(self):
        table = {compact: int(sparse) for compact, sparse in enumerate(self.programs["JointDecision"].sparse)}
        expected = [table[token] for token in greedy_decode(self.model, self.audio)]
        tokens, _ = decode_with_bundles(self.programs, self.audio)
        self.assertGreater(len(expected), 0, "an untrained model should still emit something to compare")
        self.assertEqual(tokens, expected)

    def test_ctc_decoding_in_the_encoder_gives_the_models_ctc_tokens(self):
        for ctc_top in (False, True):  # the head on the 40 ms layers, or two labels per 80 ms frame
            with self.subTest(ctc_top=ctc_top):
                model = tiny_model(self.tokenizer.get_piece_size(), ctc_top)
                with torch.no_grad():  # a blank-heavy head, so that no two tokens compete for one 80 ms frame
                    head = model.ctc_top if ctc_top else model.ctc
                    classes = model.config.vocab_size + 1
                    for offset in range(0, head.bias.numel(), classes):
                        head.bias[offset + model.config.blank] += 1.5 if ctc_top else 1.85
                with tempfile.TemporaryDirectory() as folder:
                    export(model, self.tokenizer, Path(folder), {}, decoding="ctc")
                    programs = {name: torch.jit.load(str(Path(folder) / f"{name}.mlmodelc" / "model.pt"))
                                for name in ("Preprocessor", "Encoder", "Decoder", "JointDecision")}
                    table = {compact: int(sparse) for compact, sparse in enumerate(programs["JointDecision"].sparse)}
                    expected = [table[token] for token in ctc_greedy(model, self.audio)]
                    tokens, _ = decode_with_bundles(programs, self.audio)
                self.assertGreater(len(expected), 0, "the head should still emit something to compare")
                self.assertEqual(tokens, expected)

    def test_decoder_and_joint_step_contracts(self):
        h, c = torch.zeros(2, 1, 640), torch.zeros(2, 1, 640)
        length = torch.tensor([1], dtype=torch.int32)
        for sparse in (SPARSE_BLANK, 7883, 7952, 7948, 5, -4, 9000):
            with self.subTest(token=sparse):
                out = self.programs["Decoder"](torch.tensor([[sparse]], dtype=torch.int32), length, h, c)
                self.assertEqual(out["decoder"].shape, (1, 640, 1))
                self.assertEqual(out["h_out"].shape, (2, 1, 640))
                self.assertTrue(torch.isfinite(out["decoder"]).all())
        blank = self.programs["Decoder"](torch.tensor([[SPARSE_BLANK]], dtype=torch.int32), length, h, c)["decoder"]
        stray = self.programs["Decoder"](torch.tensor([[9000]], dtype=torch.int32), length, h, c)["decoder"]
        torch.testing.assert_close(stray, blank)  # an id out of range is fed as the start symbol
        period = self.programs["Decoder"](torch.tensor([[7883]], dtype=torch.int32), length, h, c)["decoder"]
        with torch.no_grad():
            compact = self.tokenizer.piece_to_id(".")
            reference, _ = self.model.predict(torch.tensor([[compact]]))
        torch.testing.assert_close(period.reshape(-1), reference.reshape(-1), atol=1e-5, rtol=1e-5)
        decision = self.programs["JointDecision"](torch.randn(1, 1024, 1), period)
        self.assertEqual({k: v.dtype for k, v in decision.items()},
                         {"token_id": torch.int32, "token_prob": torch.float32, "duration": torch.int32})
        self.assertTrue(0.0 < float(decision["token_prob"]) <= 1.0)
        self.assertEqual(int(decision["duration"]), 0)


class ResumedOptimizer(unittest.TestCase):
    def test_moments_follow_their_parameters_and_new_layers_start_without(self):
        # A run resumed with a second CTC head and a larger vocabulary: moments of the old
        # vocabulary's layers would be wrong (and of the wrong shape) for the new ones.
        old = tiny_model(20)
        optimizer = torch.optim.AdamW(old.parameters())
        for parameter in old.parameters():
            parameter.grad = torch.randn_like(parameter)
        optimizer.step()
        new = tiny_model(30, ctc_top=True)
        old_names = [name for name, _ in old.named_parameters()]
        names = [name for name, _ in new.named_parameters()]
        state = remapped_optimizer_state(optimizer.state_dict(), old_names, names, VOCABULARY_LAYERS)
        resumed = torch.optim.AdamW(new.parameters())
        resumed.load_state_dict(state)
        old_moments = {name: optimizer.state[p]["exp_avg"] for name, p in old.named_parameters()}
        for name, parameter in new.named_parameters():
            with self.subTest(name=name):
                if name.startswith(VOCABULARY_LAYERS):
                    self.assertNotIn(parameter, resumed.state)
                else:
                    self.assertTrue(torch.equal(resumed.state[parameter]["exp_avg"], old_moments[name]))


class NewVocabulary(unittest.TestCase):
    def test_new_pieces_start_from_the_old_pieces_they_begin_with(self):
        with tempfile.TemporaryDirectory() as directory:
            old_tokenizer = tiny_tokenizer(Path(directory), 40)
            new_tokenizer = tiny_tokenizer(Path(directory), 90)
        rows = carried_rows(old_tokenizer, new_tokenizer)
        old_size, new_size = old_tokenizer.get_piece_size(), new_tokenizer.get_piece_size()
        self.assertEqual(len(rows), new_size + 1)
        self.assertEqual(rows[-1], old_size)  # blank to blank
        for new_id in range(new_size):
            piece = new_tokenizer.id_to_piece(new_id)
            begins = old_tokenizer.id_to_piece(rows[new_id])
            with self.subTest(piece=piece, begins=begins):
                self.assertTrue(piece.lstrip("\u2581").startswith(begins.lstrip("\u2581")) or begins == "<unk>")
        old, new = tiny_model(old_size, ctc_top=True), tiny_model(new_size, ctc_top=True)
        carried = carried_vocabulary_layers(old.state_dict(), rows, new.state_dict())
        self.assertEqual(set(carried), {name for name in new.state_dict() if name.startswith(VOCABULARY_LAYERS)})
        top_old, top_new = old.state_dict()["ctc_top.weight"], carried["ctc_top.weight"]
        for label in range(2):  # each of the two labels per 80 ms frame keeps its own block
            for new_id in (0, new_size // 2, new_size):
                self.assertTrue(torch.equal(top_new[label * (new_size + 1) + new_id],
                                            top_old[label * (old_size + 1) + rows[new_id]]))


class TextNormalisation(unittest.TestCase):
    def test_sentences_become_what_the_model_writes(self):
        cases = [
            ("Mr. Smith paid $1,200 in 1984.", "mister smith paid one thousand two hundred dollars in nineteen eighty four."),
            ('He said: "it\'s 3.5 times bigger" -- really', "he said, it's three point five times bigger really."),
            ("Is it the 21st already?!", "is it the twenty first already?"),
            ("Call 0800 now!", "call zero eight zero zero now!"),
            ("Henry VIII had six wives.", None),
            ("Hi.", None),
        ]
        for raw, expected in cases:
            with self.subTest(raw=raw):
                self.assertEqual(text.normalise(raw), expected)

    def test_number_words(self):
        cases = [(0, "zero"), (15, "fifteen"), (40, "forty"), (101, "one hundred one"),
                 (7010, "seven thousand ten"), (2000000, "two million")]
        for value, expected in cases:
            self.assertEqual(text.number_words(value), expected)
        self.assertEqual(text.year_words(1905), "nineteen oh five")
        self.assertEqual(text.ordinal_words(42), "forty second")

    def test_word_error_rate_ignores_case_and_punctuation(self):
        wer, errors, words = word_error_rate(["the cat sat.", "is it?"], ["The cat, sat", "it is"])
        self.assertEqual((errors, words), (2, 5))
        self.assertAlmostEqual(wer, 0.4)


if __name__ == "__main__":
    unittest.main()
