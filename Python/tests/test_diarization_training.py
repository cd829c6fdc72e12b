"""The diarization side of the project's own models: exact reference turns of composed
conversations, DER against hand-computed cases, the permutation-invariant powerset loss, the
PLDA estimate, and the bundle contracts of the export."""

import random
import shutil
import tempfile
import unittest
from pathlib import Path

import numpy as np
import torch

from tervane_models.architectures import plda as plda_architecture
from tervane_models.architectures import small_diarization as arch
from tervane_models.architectures.wespeaker import FilterBank
from tervane_models.bundle import read_manifest
from tervane_models.convert import plda as plda_converter
from tervane_models.data import conversations
from tervane_models.evaluation.der import best_mapping, score
from tervane_models.export import diarization as export

RATE = conversations.SAMPLE_RATE


class DerTests(unittest.TestCase):
    def test_hand_computed_cases(self):
        a, b = ("A", 0.0, 2.0), ("B", 2.0, 4.0)
        cases = [
            # (name, reference, hypothesis, (speech, missed, false alarm, confusion))
            ("perfect under other labels", [a, b], [("x", 0, 2), ("y", 2, 4)], (4, 0, 0, 0)),
            ("one speaker for both", [a, b], [("x", 0, 4)], (4, 0, 0, 2)),
            ("half of A missed", [a, b], [("x", 1, 2), ("y", 2, 4)], (4, 1, 0, 0)),
            ("speech in silence", [a], [("x", 0, 3)], (2, 0, 1, 0)),
            ("overlap scored", [("A", 0, 2), ("B", 1, 3)], [("x", 0, 2), ("y", 2, 3)], (4, 1, 0, 0)),
            ("overlap under one label", [("A", 0, 2), ("B", 1, 3)], [("x", 0, 3)], (4, 1, 0, 1)),
            ("no hypothesis", [a], [], (2, 2, 0, 0)),
        ]
        for name, reference, hypothesis, (speech, missed, false_alarm, confusion) in cases:
            with self.subTest(name):
                result = score(reference, hypothesis)
                self.assertAlmostEqual(result.reference_speech, speech, places=6)
                self.assertAlmostEqual(result.missed, missed, places=6)
                self.assertAlmostEqual(result.false_alarm, false_alarm, places=6)
                self.assertAlmostEqual(result.confusion, confusion, places=6)
        self.assertAlmostEqual(score([a, b], [("x", 0, 4)]).der, 0.5)

    def test_mapping_is_optimal_not_greedy(self):
        # Greedy takes the 5 (hyp 0 -> ref 0) and then only 1 more; the best pairing makes 8.
        overlap = np.array([[5, 4], [4, 1]])
        self.assertEqual(best_mapping(overlap), {0: 1, 1: 0})
        # More hypothesis speakers than reference ones: the extra one maps to nothing.
        self.assertEqual(best_mapping(np.array([[0, 3, 1]])), {1: 0})


class PowersetLossTests(unittest.TestCase):
    def test_classes_and_permutation_invariance(self):
        active = torch.tensor([[0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1], [1, 1, 0], [1, 0, 1], [0, 1, 1], [1, 1, 1]])
        self.assertEqual(arch.powerset_classes(active).tolist(), [0, 1, 2, 3, 4, 5, 6, arch.IGNORED])

        torch.manual_seed(0)
        log_probs = torch.log_softmax(torch.randn(2, 50, 7), dim=-1)
        labels = (torch.rand(2, 50, 3) > 0.6).float()
        labels[..., 2] = 0.0  # no frame with all three, so every frame counts
        base = arch.permutation_invariant_loss(log_probs, labels)
        self.assertAlmostEqual(arch.permutation_invariant_loss(log_probs, labels[..., [2, 0, 1]]).item(), base.item(),
                               places=5)
        # The loss of the best order is no larger than that of the given order.
        given = torch.nn.functional.nll_loss(log_probs.transpose(1, 2), arch.powerset_classes(labels))
        self.assertLessEqual(base.item(), given.item() + 1e-6)
        # A prediction that matches the targets under a permutation costs almost nothing.
        target = arch.powerset_classes(labels[..., [1, 0, 2]])
        confident = torch.log_softmax(torch.nn.functional.one_hot(target, 7).float() * 30.0, dim=-1)
        self.assertLess(arch.permutation_invariant_loss(confident, labels).item(), 1e-6)

    def test_accuracy_takes_each_windows_own_order(self):
        # Two windows right under different orders of their speakers: fully right, as the loss
        # sees them; frames with three speakers are not scored.
        labels = (torch.rand(2, 40, 3, generator=torch.Generator().manual_seed(1)) > 0.5).float()
        targets = [arch.powerset_classes(labels[0, :, [1, 0, 2]]), arch.powerset_classes(labels[1, :, [2, 1, 0]])]
        predicted = torch.stack([torch.nn.functional.one_hot(t.clamp(min=0), 7).float() for t in targets])
        self.assertAlmostEqual(arch.permutation_invariant_accuracy(torch.log(predicted + 1e-6), labels), 1.0, places=6)
        predicted[1, :, :] = torch.nn.functional.one_hot(torch.tensor(0), 7).float()  # second window: all silence
        scored = [(t != arch.IGNORED).sum().item() for t in targets]
        silent_right = ((targets[1] == 0)).sum().item()
        self.assertAlmostEqual(arch.permutation_invariant_accuracy(torch.log(predicted + 1e-6), labels),
                               (scored[0] + silent_right) / sum(scored), places=6)


def tone_source(name, kind, rng):
    """A stand-in utterance: a tone of 0.3 s (backchannel) or 1-3 s, no silence at either end."""
    seconds = 0.3 if kind == 1 else rng.uniform(1.0, 3.0)
    t = np.arange(int(seconds * RATE)) / RATE
    return (0.3 * np.sin(2 * np.pi * (200 + 100 * int(name[1:])) * t) + 0.05).astype(np.float32)


class SegmentationResizeTests(unittest.TestCase):
    def test_a_wider_deeper_network_keeps_the_front_end_and_a_same_sized_one_is_left_alone(self):
        from tervane_models.training import diarization as training

        torch.manual_seed(0)
        small = arch.small_segmentation()
        self.assertIs(training.resize_segmentation(small, training.TrainSettings()), small)
        settings = training.TrainSettings(segmentation_hidden=96, segmentation_layers=4, segmentation_linear=96)
        large = training.resize_segmentation(small, settings)
        self.assertEqual((large.config.lstm_hidden, large.config.lstm_layers, large.config.linear_hidden), (96, 4, 96))
        old, new = small.state_dict(), large.state_dict()
        front = [k for k in old if k.startswith("sincnet")]
        self.assertTrue(front)
        for key in front:
            self.assertTrue(torch.equal(old[key], new[key]), key)
        audio = torch.randn(2, 1, training.WINDOW)
        self.assertEqual(tuple(large(audio).shape), tuple(small(audio).shape))
        self.assertIs(training.resize_segmentation(large, settings), large)

    def test_a_wider_network_of_the_same_depth_computes_what_the_old_one_did(self):
        from tervane_models.training import diarization as training

        torch.manual_seed(1)
        small = arch.small_segmentation().eval()
        settings = training.TrainSettings(segmentation_hidden=96, segmentation_linear=80)
        wide = training.resize_segmentation(small, settings).eval()
        self.assertEqual((wide.config.lstm_hidden, wide.config.lstm_layers, wide.config.linear_hidden), (96, 3, 80))
        audio = torch.randn(2, 1, training.WINDOW) * 0.1
        with torch.no_grad():
            torch.testing.assert_close(wide(audio), small(audio), atol=1e-5, rtol=1e-5)
        # The added units are not dead: their outputs are not zero, so the first step gives
        # the weights that read them a gradient, and from then on they learn.
        active = torch.zeros(2, wide(audio).size(1), 3)
        active[:, :100, 0] = 1
        arch.permutation_invariant_loss(wide(audio), active).backward()
        for weight, added in ((wide.lstm.weight_ih_l1, slice(64, 96)), (wide.linear[0].weight, slice(64, 96)),
                              (wide.classifier.weight, slice(64, 80))):
            self.assertGreater(float(weight.grad[:, added].abs().sum()), 0.0)


class SimilarSpeakerTests(unittest.TestCase):
    def test_windows_of_alike_voices_draw_only_from_the_first_voices_neighbours(self):
        from tervane_models.training import diarization as training

        speakers = ["A", "B", "C", "D", "E", "F"]
        head = arch.AdditiveAngularMargin(4, len(speakers))
        with torch.no_grad():  # two groups of near-identical prototypes
            head.weight.copy_(torch.tensor([[1, 0.1, 0, 0], [1, 0, 0.1, 0], [1, 0, 0, 0.1],
                                            [0, 0.1, 1, 0], [0, 0, 1, 0.1], [0.1, 0, 1, 0]]))
        similar = training.similar_speakers(head, speakers, count=2)
        self.assertEqual({name: sorted(others) for name, others in similar.items()},
                         {"A": ["B", "C"], "B": ["A", "C"], "C": ["A", "B"],
                          "D": ["E", "F"], "E": ["D", "F"], "F": ["D", "E"]})

        class RecordingBank:
            drawn = []

            def draw(self, name, kind, rng):
                self.drawn.append(name)
                return np.full(RATE, 0.1, dtype=np.float32)

        bank = RecordingBank()
        groups = [set("ABC"), set("DEF")]
        for seed in range(12):
            bank.drawn.clear()
            training.segmentation_batch(random.Random(seed), bank, speakers, 1, 589, similar, similar_share=1.0)
            self.assertTrue(any(set(bank.drawn) <= group for group in groups), bank.drawn)


class ConversationTests(unittest.TestCase):
    def test_composed_turns_are_exact_and_well_formed(self):
        for seed in range(6):
            rng = random.Random(seed)
            conversation = conversations.compose(rng, ["S1", "S2", "S3"], tone_source, 30.0, degrade=False)
            with self.subTest(seed=seed):
                covered = np.zeros(conversation.audio.size, dtype=bool)
                for turn in conversation.turns:
                    covered[int(round(turn.start * RATE)):int(round(turn.end * RATE))] = True
                # The reference covers exactly the samples that hold sound.
                self.assertTrue(np.array_equal(covered, conversation.audio != 0))
                grid = np.zeros(conversation.audio.size, dtype=np.int8)
                for name in ("S1", "S2", "S3"):
                    own = sorted((t for t in conversation.turns if t.speaker == name), key=lambda t: t.start)
                    for first, second in zip(own, own[1:]):
                        self.assertLessEqual(first.end, second.start + 1e-9, "a speaker overlaps itself")
                    for turn in own:
                        grid[int(round(turn.start * RATE)):int(round(turn.end * RATE))] += 1
                self.assertLessEqual(grid.max(), 2, "more than two voices at once")

    def test_espeak_utterances_are_trimmed_to_their_speech(self):
        speaker = conversations.load_speakers()[0]
        samples = conversations.utterance("yes, right.", speaker)
        start, end = conversations.speech_extent(samples)
        self.assertEqual((start, end), (0, samples.size))
        self.assertGreater(samples.size, 0.2 * RATE)
        silence = np.zeros(800, dtype=np.float32)
        padded = np.concatenate([silence, samples, silence])
        self.assertEqual(conversations.speech_extent(padded), (800, 800 + samples.size))

    def test_made_variants_are_fixed_voices_of_their_own(self):
        from tervane_models.data import speech

        def say(variant):
            return speech.synthesise("right, see you then.", speech.VoiceSettings("en-us", variant, 160, 50, 0))

        first = say("tv7")
        self.assertTrue(np.array_equal(first, say("tv7")))
        self.assertEqual(speech.custom_variant(7), speech.custom_variant(7))
        # tv8; a variant in another private folder (espeak-ng stops listing at 349 entries, so
        # one folder cannot hold them all); and the stock voice without a variant.
        for other in ("tv8", f"tv{speech.VARIANTS_PER_HOME + 7}", ""):
            with self.subTest(other=other):
                self.assertFalse(np.array_equal(first[:4000], say(other)[:4000]))

    def test_held_out_speakers_share_no_variant_with_training_speakers(self):
        speakers = conversations.load_speakers()
        held = {s.variant for s in speakers if s.heldout}
        trained = {s.variant for s in speakers if not s.heldout}
        self.assertTrue(held)
        self.assertFalse(held & trained)
        self.assertGreaterEqual(len(speakers), 200)

    def test_development_speakers_are_new_held_out_speakers_outside_the_test(self):
        from tervane_models.data.diarization_commands import speaker_role

        directory = Path(tempfile.mkdtemp())
        self.addCleanup(shutil.rmtree, directory)
        table = directory / "speakers.yaml"
        shutil.copy(conversations.SPEAKER_FILE, table)
        before = conversations.load_speakers(table)
        added = conversations.add_dev_speakers(5, table)
        after = conversations.load_speakers(table)
        self.assertEqual(after, before + added, "the table keeps its speakers and gains the new ones")
        self.assertEqual(len(set(s.name for s in after)), len(after))
        key = lambda s: (s.voice, s.variant, s.pitch // 8, s.speed // 15, round(s.shift / 0.04))
        self.assertEqual(len(set(map(key, after))), len(after), "no two speakers are the same person")
        for speaker in added:
            self.assertEqual(speaker_role(speaker), "dev")
            self.assertIn(speaker.variant, conversations.HELDOUT_VARIANTS)
        roles = [speaker_role(s) for s in before]
        self.assertIn("heldout", roles)
        self.assertIn("training", roles)
        # Training takes speakers that are not held out, so a development speaker never joins it.
        self.assertFalse(any(not s.heldout for s in added))
        self.assertNotIn("dev:", table.read_text(encoding="utf-8").split("- {name: D", 1)[0],
                         "speakers without the flag are stored as before")


class PldaTests(unittest.TestCase):
    def test_estimate_whitens_within_and_diagonalises_between(self):
        rng = np.random.default_rng(3)
        speakers, per_speaker = 60, 30
        centres = rng.normal(size=(speakers, 256)) * 2.0
        x = np.repeat(centres, per_speaker, axis=0) + rng.normal(size=(speakers * per_speaker, 256))
        labels = np.repeat(np.arange(speakers), per_speaker)
        transform, plda = export.fit_plda(x, labels)
        self.assertTrue(np.all(plda["psi"] > 0))
        self.assertTrue(np.all(np.diff(plda["psi"]) <= 1e-9), "psi must come largest first")
        directory = Path(tempfile.mkdtemp())
        self.addCleanup(shutil.rmtree, directory)
        export.write_plda(transform, plda, directory)
        self.assertTrue((directory / plda_converter.PARAMETERS_FILE).exists())
        program = torch.jit.load(str(directory / plda_converter.RHO_BUNDLE / "model.pt"))
        rho = program(torch.from_numpy(x[:32]).float())["rho"].double().numpy()
        parameters = plda_architecture.setup(transform["mean1"], transform["mean2"], transform["lda"], plda["mu"],
                                             plda["tr"], plda["psi"])
        np.testing.assert_allclose(rho, plda_architecture.project(parameters, x[:32]), rtol=1e-3, atol=1e-3)
        # On the training data the projected within-class covariance is about the identity.
        projected = plda_architecture.project(parameters, x)
        within = sum(np.cov(projected[labels == k].T, bias=True) for k in range(speakers)) / speakers
        np.testing.assert_allclose(np.diag(within)[:20], 1.0, atol=0.1)


class ExportContractTests(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        torch.manual_seed(1)
        cls.directory = Path(tempfile.mkdtemp())
        cls.segmentation = arch.small_segmentation().eval()
        cls.resnet = arch.small_embedding().eval()
        export.write_segmentation(cls.segmentation, cls.directory, {})
        export.write_embedding(cls.resnet, cls.directory, {})

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.directory)

    def features(self, bundle):
        manifest = read_manifest(self.directory / bundle)
        return ({f["name"]: f["shape"] for f in manifest["inputs"]}, {f["name"]: f["shape"] for f in manifest["outputs"]})

    def test_manifests_declare_the_diarizer_contracts(self):
        cases = [
            ("Segmentation.mlmodelc", {"audio": [1, 1, 160000]}, {"segments": [1, 589, 7]}),
            ("pyannote_segmentation.mlmodelc", {"audio": [1, 1, 160000]}, {"segments": [1, 589, 7]}),
            # The filter bank and the trunk run once per window; only the pooling per local speaker.
            ("FBank.mlmodelc", {"audio": [1, 1, 160000]}, {"fbank_features": [1, 640, 125]}),
            ("Embedding.mlmodelc", {"fbank_features": [1, 640, 125], "weights": [1, 589]}, {"embedding": [1, 256]}),
            ("wespeaker_v2.mlmodelc", {"waveform": [3, 160000], "mask": [3, 589]}, {"embedding": [3, 256]}),
        ]
        for bundle, inputs, outputs in cases:
            with self.subTest(bundle):
                self.assertEqual(self.features(bundle), (inputs, outputs))
        batch = read_manifest(self.directory / "Segmentation.mlmodelc")["inputs"][0]["shapeConstraint"]
        self.assertEqual(batch["sizeRangeForDimension"][0], [1, 32])

    def test_programs_compute_what_the_trained_networks_compute(self):
        audio = torch.randn(2, 1, 160000) * 0.1
        segmentation = torch.jit.load(str(self.directory / "Segmentation.mlmodelc" / "model.pt"))
        with torch.no_grad():
            segments = segmentation(audio)["segments"]
            expected = self.segmentation(audio)
        self.assertEqual(list(segments.shape), [2, 589, 7])
        torch.testing.assert_close(segments, expected, atol=2e-2, rtol=0)  # float16-stored weights

        fbank = torch.jit.load(str(self.directory / "FBank.mlmodelc" / "model.pt"))
        embedding = torch.jit.load(str(self.directory / "Embedding.mlmodelc" / "model.pt"))
        weights = torch.zeros(1, 589)
        weights[0, 100:400] = 1.0
        with torch.no_grad():
            features = fbank(audio[:1])["fbank_features"]
            vector = embedding(features, weights)["embedding"]
            filter_bank = FilterBank()(audio[:1].reshape(1, -1))
            reference = self.resnet(filter_bank, weights)
            # The training pooling differs only by the floor under the variance.
            trained = arch.training_embedding(self.resnet, filter_bank, weights)
        self.assertEqual(list(vector.shape), [1, 256])
        torch.testing.assert_close(vector, reference, atol=2e-2, rtol=2e-2)
        torch.testing.assert_close(trained, reference, atol=1e-3, rtol=1e-3)


if __name__ == "__main__":
    unittest.main()
