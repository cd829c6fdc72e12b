"""The sentence corpus: fortunes, WordNet examples and glosses, and generated sentences, all
normalised to what the recogniser should write.

Output policy: lower case words, digits written out as words (espeak would read them aloud
anyway, and the text must say what the audio says), apostrophes inside words, and only ".",
"?", "!" and "," as punctuation. A sentence that cannot be normalised cleanly is dropped
rather than guessed at.
"""

from __future__ import annotations

import hashlib
import random
import re
from pathlib import Path
from typing import Iterable, Iterator, List, Sequence

FORTUNE_DIR = Path("/usr/share/games/fortunes")
WORDNET_DIR = Path("/usr/share/wordnet")

MIN_WORDS = 3
MAX_WORDS = 22

_ONES = ("zero one two three four five six seven eight nine ten eleven twelve thirteen fourteen "
         "fifteen sixteen seventeen eighteen nineteen").split()
_TENS = "_ _ twenty thirty forty fifty sixty seventy eighty ninety".split()
_SCALES = ((1_000_000_000, "billion"), (1_000_000, "million"), (1000, "thousand"))
_ORDINAL_IRREGULAR = {"one": "first", "two": "second", "three": "third", "five": "fifth",
                      "eight": "eighth", "nine": "ninth", "twelve": "twelfth"}


def number_words(value: int) -> str:
    """Cardinal number in words: 1984 -> 'one thousand nine hundred eighty four'."""
    if value < 0:
        return "minus " + number_words(-value)
    if value < 20:
        return _ONES[value]
    if value < 100:
        tens, rest = divmod(value, 10)
        return _TENS[tens] + ("" if rest == 0 else " " + _ONES[rest])
    if value < 1000:
        hundreds, rest = divmod(value, 100)
        return _ONES[hundreds] + " hundred" + ("" if rest == 0 else " " + number_words(rest))
    for scale, name in _SCALES:
        if value >= scale:
            high, rest = divmod(value, scale)
            return number_words(high) + " " + name + ("" if rest == 0 else " " + number_words(rest))
    raise AssertionError("unreachable")


def year_words(value: int) -> str:
    """Years as people say them: 1984 -> 'nineteen eighty four', 2005 -> 'two thousand five'."""
    high, low = divmod(value, 100)
    if 1100 <= value <= 1999 or (2010 <= value <= 2099):
        if low == 0:
            return number_words(high) + " hundred"
        if low < 10:
            return number_words(high) + " oh " + number_words(low)
        return number_words(high) + " " + number_words(low)
    return number_words(value)


def ordinal_words(value: int) -> str:
    words = number_words(value).split()
    last = words[-1]
    if last in _ORDINAL_IRREGULAR:
        last = _ORDINAL_IRREGULAR[last]
    elif last.endswith("y"):
        last = last[:-1] + "ieth"
    else:
        last = last + "th"
    return " ".join(words[:-1] + [last])


_ABBREVIATIONS = {
    "mr.": "mister", "mrs.": "missus", "ms.": "miz", "dr.": "doctor", "st.": "saint",
    "prof.": "professor", "jr.": "junior", "sr.": "senior", "vs.": "versus", "etc.": "et cetera",
    "mt.": "mount", "no.": "number", "gen.": "general", "capt.": "captain", "lt.": "lieutenant",
}
_SYMBOLS = {"&": " and ", "%": " percent ", "+": " plus ", "=": " equals ", "@": " at "}


def _digits_to_words(text: str) -> str:
    def money(match: re.Match) -> str:
        dollars = int(match.group(1).replace(",", ""))
        return f" {number_words(dollars)} dollar{'s' if dollars != 1 else ''} "

    def ordinal(match: re.Match) -> str:
        return " " + ordinal_words(int(match.group(1))) + " "

    def plain(match: re.Match) -> str:
        digits = match.group(0).replace(",", "")
        if len(digits) > 10:
            return " " + " ".join(_ONES[int(d)] for d in digits) + " "
        value = int(digits)
        if len(digits) == 4 and 1100 <= value <= 2099:
            return " " + year_words(value) + " "
        if digits.startswith("0") and len(digits) > 1:
            return " " + " ".join(_ONES[int(d)] for d in digits) + " "
        return " " + number_words(value) + " "

    text = re.sub(r"\$(\d[\d,]*)(?:\.\d+)?", money, text)
    text = re.sub(r"\b(\d+)(?:st|nd|rd|th)\b", ordinal, text)
    text = re.sub(r"(\d+)\.(\d+)", lambda m: f"{m.group(1)} point " + " ".join(m.group(2)), text)
    return re.sub(r"\d{1,3}(?:,\d{3})+|\d+", plain, text)


_ALLOWED = re.compile(r"^[a-z' .?!,]+$")


def normalise(raw: str) -> str | None:
    """The text the recogniser should write for ``raw``, or None when it cannot be said cleanly."""
    text = raw.replace("\u2019", "'").replace("\u2018", "'").replace("`", "'")
    text = text.replace("\u201c", '"').replace("\u201d", '"')
    text = re.sub(r"\s+", " ", text).strip().lower()
    for short, long in _ABBREVIATIONS.items():
        text = re.sub(r"(?<![a-z])" + re.escape(short), long, text)
    for symbol, word in _SYMBOLS.items():
        text = text.replace(symbol, word)
    text = _digits_to_words(text)
    text = re.sub(r"[\"()\[\]{}*_/\\]", " ", text)
    text = re.sub(r"\s*(--|-|\u2014|\u2013)\s*", " ", text)
    text = re.sub(r"[;:]", ",", text)
    text = re.sub(r"\.\.+", ".", text)
    # Quotes used as quotation marks (not as apostrophes inside a word) go.
    text = re.sub(r"(^|\s)'+|'+(\s|$|[.?!,])", r"\1\2", text)
    text = re.sub(r"\s+([.?!,])", r"\1", text)
    text = re.sub(r"([.?!,])(?=[a-z])", r"\1 ", text)
    text = re.sub(r",+", ",", text)
    text = re.sub(r"([.?!]),|,([.?!])", lambda m: m.group(1) or m.group(2), text)
    text = re.sub(r"([.?!])[.?!]+", r"\1", text)
    text = re.sub(r"\s+", " ", text).strip(" ,")
    if not text or not _ALLOWED.match(text):
        return None
    if re.search(r"\b[b-hj-z]\.", text):  # initials and abbreviations we do not know how to say
        return None
    # Roman numerals and stray letters are read unpredictably; "it's" and "o'clock" are words.
    if re.search(r"(?<![a-z'])(?:ii|iii|iv|vi|vii|viii|ix|xi|xii|xiii|xiv|xv|xx|[b-hj-z])(?![a-z'])", text):
        return None
    if text[-1] not in ".?!":
        text += "."
    words = text.split()
    if not MIN_WORDS <= len(words) <= MAX_WORDS:
        return None
    return text


def split_sentences(paragraph: str) -> List[str]:
    paragraph = re.sub(r"\s+", " ", paragraph).strip()
    return [piece for piece in re.split(r"(?<=[.?!])\s+(?=[A-Z\"'])", paragraph) if piece]


def fortune_sentences(directory: Path = FORTUNE_DIR) -> Iterator[str]:
    """Prose fortunes only: attributions, indented verse and ascii art are left out."""
    for path in sorted(directory.iterdir()):
        if path.suffix or path.name in ("ascii-art", "art") or not path.is_file():
            continue
        for entry in path.read_text(encoding="utf-8", errors="replace").split("\n%\n"):
            lines = [line for line in entry.splitlines()
                     if line.strip() and not line.lstrip().startswith("--")]
            if not lines or any(line.startswith(("\t", "    ")) for line in lines):
                continue
            if any(":" in line.split(" ")[0] for line in lines):  # dialogue transcripts
                continue
            yield from split_sentences(" ".join(lines))


def wordnet_sentences(directory: Path = WORDNET_DIR) -> Iterator[str]:
    """The quoted usage examples of every synset, then the glosses themselves."""
    glosses: List[str] = []
    for part in ("noun", "verb", "adj", "adv"):
        for line in (directory / f"data.{part}").read_text(encoding="utf-8", errors="replace").splitlines():
            if line.startswith(" ") or "|" not in line:
                continue
            gloss = line.split("|", 1)[1]
            yield from re.findall(r'"([^"]{8,})"', gloss)
            definition = gloss.split(";")[0].split('"')[0].strip()
            if definition:
                glosses.append(definition)
    yield from glosses


def wordnet_lemmas(part: str, directory: Path = WORDNET_DIR) -> List[str]:
    """Single-word lemmas of one part of speech, in the order of the index."""
    words = []
    for line in (directory / f"index.{part}").read_text(encoding="utf-8", errors="replace").splitlines():
        if line.startswith(" "):
            continue
        lemma = line.split(" ", 1)[0]
        if lemma.isalpha() and lemma.islower() and 3 <= len(lemma) <= 10:
            words.append(lemma)
    return words


NAMES = ("""james mary robert patricia john jennifer michael linda david elizabeth william barbara
richard susan joseph jessica thomas sarah charles karen christopher lisa daniel nancy matthew
betty anthony sandra mark margaret donald ashley steven kimberly paul emily andrew donna joshua
michelle kenneth carol kevin amanda brian melissa george deborah timothy stephanie ronald rebecca
edward laura jason sharon jeffrey cynthia ryan kathleen jacob amy gary helen nicholas anna eric
ruth jonathan brenda stephen pamela larry nicole justin emma scott samantha brandon katherine
benjamin christine samuel debra gregory rachel alexander carolyn frank janet patrick maria
raymond olivia jack heather dennis diane jerry julie tyler joyce aaron victoria jose kelly adam
christina henry lauren nathan joan douglas evelyn zachary judith peter megan kyle andrea noah
cheryl ethan hannah jeremy jacqueline walter martha christian gloria keith teresa roger ann
terry sara austin madison sean frances gerald kathryn carl janice harold jean dylan abigail
arthur alice lawrence judy jordan sophia jesse grace bryan denise billy amber bruce doris gabriel
marilyn joe danielle logan beverly albert isabella willie theresa alan diana eugene natalie
russell brittany vincent charlotte philip marie bobby kayla johnny alexis bradley lori oscar
lucas hugo ingrid omar yuki priya ahmed fatima chen wei mateo lucia sven astrid rafael elena
""").split()

PLACES = ("""london paris berlin madrid rome vienna prague dublin lisbon boston chicago denver
seattle houston dallas atlanta miami phoenix toronto montreal vancouver sydney melbourne tokyo
osaka delhi mumbai cairo nairobi lagos lima santiago bogota mexico texas ohio oregon vermont
maine alaska florida georgia kansas iowa nevada utah idaho montana arizona canada brazil
germany france spain italy norway sweden finland poland greece turkey egypt india china japan
korea kenya peru chile ireland scotland wales england iceland denmark austria portugal
""").split()

_WEEKDAYS = "monday tuesday wednesday thursday friday saturday sunday".split()
_MONTHS = ("january february march april may june july august september october november "
           "december").split()


class SentenceGenerator:
    """Sentences with numbers, names, times, questions and exclamations, filled from word
    lists, so the corpus covers what fortunes and dictionary examples rarely say."""

    def __init__(self, nouns: Sequence[str], verbs: Sequence[str], adjectives: Sequence[str], seed: int):
        self.random = random.Random(seed)
        self.nouns, self.verbs, self.adjectives = list(nouns), list(verbs), list(adjectives)

    def _number(self) -> str:
        r = self.random.random()
        if r < 0.5:
            return number_words(self.random.randint(2, 20))
        if r < 0.8:
            return number_words(self.random.randint(21, 999))
        return number_words(self.random.randint(1000, 999999))

    def _time(self) -> str:
        hour = number_words(self.random.randint(1, 12))
        minute = self.random.choice([0, 5, 10, 15, 20, 30, 45, 50, self.random.randint(1, 59)])
        if minute == 0:
            return hour + " o'clock"
        if minute < 10:
            return f"{hour} oh {number_words(minute)}"
        return f"{hour} {number_words(minute)}"

    def sentence(self) -> str:
        pick = self.random.choice
        name, other, place = pick(NAMES), pick(NAMES), pick(PLACES)
        noun, noun2, verb, adjective = pick(self.nouns), pick(self.nouns), pick(self.verbs), pick(self.adjectives)
        number, day, month = self._number(), pick(_WEEKDAYS), pick(_MONTHS)
        year = year_words(self.random.randint(1900, 2035))
        templates = [
            f"{name} bought {number} {noun}s for {number_words(self.random.randint(2, 500))} dollars.",
            f"did {name} really {verb} the {noun} in {place}?",
            f"what a {adjective} {noun} that was!",
            f"please call {name} at {self._time()} on {day}.",
            f"the train to {place} leaves at {self._time()}.",
            f"how many {noun}s did you {verb} last {day}?",
            f"{name} and {other} moved to {place} in {year}.",
            f"i can't believe the {noun} is so {adjective}!",
            f"where did {name} put the {adjective} {noun}?",
            f"we need {number} more {noun}s before {month}.",
            f"the meeting is on {month} the {ordinal_words(self.random.randint(1, 31))}.",
            f"is it true that {name} wants to {verb} the {noun2}?",
            f"stop, {name}, the {noun} is {adjective}!",
            "my phone number is " + " ".join(_ONES[self.random.randint(0, 9)] for _ in range(7)) + ".",
            f"there are {number} {noun}s in the {adjective} {noun2}.",
            f"{name} said the {noun} would {verb} by {day}.",
            f"why would anyone {verb} a {adjective} {noun}?",
            f"it costs {number_words(self.random.randint(2, 99))} dollars and {number_words(self.random.randint(2, 99))} cents.",
            f"the temperature in {place} was {number_words(self.random.randint(-20, 40))} degrees.",
            f"who told {name} about the {noun}?",
            f"thank you so much, {name}!",
            f"room {number_words(self.random.randint(100, 999))} is on the {ordinal_words(self.random.randint(1, 30))} floor.",
            f"when will the {noun} from {place} arrive?",
            f"{name} was born on {month} {ordinal_words(self.random.randint(1, 31))}, {year}.",
            f"oh no, the {noun} fell into the {noun2}!",
            f"could you {verb} the {noun} for me, {name}?",
            f"about {number} people came to see the {adjective} {noun}.",
            f"don't {verb} the {noun} until {name} gets back.",
            f"chapter {number_words(self.random.randint(1, 60))} begins in {place}.",
            f"which {noun} do you like better, the {adjective} one or the other?",
        ]
        return pick(templates)


def _stable_hash(text: str) -> int:
    return int.from_bytes(hashlib.sha1(text.encode("utf-8")).digest()[:8], "big")


def unique(sentences: Iterable[str]) -> List[str]:
    seen = set()
    result = []
    for sentence in sentences:
        if sentence not in seen:
            seen.add(sentence)
            result.append(sentence)
    return result


def build_corpus(generated: int = 60000, seed: int = 19) -> List[str]:
    """Every distinct normalised sentence, in a fixed order for a given seed."""
    found = [s for s in (normalise(raw) for raw in fortune_sentences()) if s]
    found += [s for s in (normalise(raw) for raw in wordnet_sentences()) if s]
    # Fill-in words are the lemmas people actually use in the found text, not rare ones.
    counts: dict = {}
    for sentence in found:
        for word in re.findall(r"[a-z]+", sentence):
            counts[word] = counts.get(word, 0) + 1
    def common(part: str) -> List[str]:
        return [word for word in wordnet_lemmas(part) if counts.get(word, 0) >= 5]
    generator = SentenceGenerator(common("noun"), common("verb"), common("adj"), seed)
    for _ in range(generated):
        sentence = normalise(generator.sentence())
        if sentence:
            found.append(sentence)
    return unique(found)


def distinct_words(sentences: Iterable[str]) -> set:
    words = set()
    for sentence in sentences:
        words.update(re.findall(r"[a-z']+", sentence))
    return words


def is_heldout_candidate(sentence: str, modulus: int = 40) -> bool:
    """A fixed, content-derived share of the corpus never used for training."""
    return _stable_hash(sentence) % modulus == 0
