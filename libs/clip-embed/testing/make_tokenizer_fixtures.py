# Writes tokenizer.json files of the four model kinds with vocabularies learnt from a small
# text in many scripts, so that the tokenizer comparison exercises merges, lattices and word
# pieces well beyond ASCII. How good the vocabularies are does not matter: both tokenizers read
# the same file. Some scripts of the comparison texts are left out here on purpose, so unknown
# characters, byte fallback and fused unknowns are exercised too.
import json
import math
import os
import sys
import unicodedata
from collections import Counter

out = sys.argv[1]
os.makedirs(out, exist_ok=True)

# No Devanagari, Arabic or emoji: the comparison texts bring them as unknown characters.
TRAINING = """
The quick brown fox jumps over the lazy dog. A dog plays on the beach at sunset; the dogs
are playing with a red ball. Photos of the family holiday in the mountains, summer 2019.
Le café est très crémeux ; où est la gare ? Les élèves étudient à l'école française.
Übergrößenträger und Straßenbahnhaltestelle: schöne Grüße aus München, Köln und Düsseldorf.
El niño pequeño comió mañana temprano con su señora abuela en Córdoba y León.
Tiếng Việt có nhiều dấu thanh: người, được, những, chuyện, trường học ở Hà Nội.
Съешь же ещё этих мягких французских булок, да выпей чаю. Москва, Санкт-Петербург, собака на пляже.
Γαζέες καὶ μυρτιὲς δὲν θὰ βρῶ πιὰ στὸ χρυσαφὶ ξέφωτο. Η Αθήνα και η Θεσσαλονίκη, ΟΔΥΣΣΕΥΣ και ο σκύλος.
我们在海滩上遛狗。今天天气很好，我们去公园散步吧。北京和上海是中国的大城市。
猫が窓のそばで寝ています。東京の桜はとてもきれいです。カタカナとひらがなとかんじ。
서울에서 부산까지 기차를 타고 여행했습니다. 강아지가 해변에서 놀고 있어요.
Numbers 12345 and 3.14159, dates 2024-06-01, times 12:30, prices $19.99 and 20 € each.
It's what they'll say: we're sure you've done it, I'm glad he'd come. DON'T SHOUT, IT'S LOUD!
"""


def words_of(text):
    return [w for w in text.split() if w]


def train_bpe(words, n_merges):
    """Pair merges learnt greedily; ties broken by the pair itself so the output is stable."""
    counts = Counter(tuple(w) for w in words)
    merges = []
    for _ in range(n_merges):
        pairs = Counter()
        for w, c in counts.items():
            for a, b in zip(w, w[1:]):
                pairs[(a, b)] += c
        if not pairs:
            break
        (a, b), n = max(pairs.items(), key=lambda kv: (kv[1], kv[0]))
        merges.append((a, b))
        merged = Counter()
        for w, c in counts.items():
            out, i = [], 0
            while i < len(w):
                if i + 1 < len(w) and w[i] == a and w[i + 1] == b:
                    out.append(a + b)
                    i += 2
                else:
                    out.append(w[i])
                    i += 1
            merged[tuple(out)] += c
        counts = merged
    return merges


def write(name, obj):
    with open(os.path.join(out, name), "w", encoding="utf-8") as f:
        json.dump(obj, f, ensure_ascii=False, indent=1)


def special(id_, content):
    return {"id": id_, "content": content, "single_word": False, "lstrip": False, "rstrip": False,
            "normalized": False, "special": True}


# ---- BPE over characters with byte fallback; spaces become "▁" in the normaliser -----------
def metaspace_bpe():
    meta = "\u2581"
    words = [meta + w for w in words_of(TRAINING)]
    vocab = {"<unk>": 0, "<s>": 1, "</s>": 2, "<mask>": 3}
    for b in range(256):
        vocab["<0x%02X>" % b] = len(vocab)
    # Characters seen fewer than twice are left to the byte fallback.
    chars = Counter(c for w in words for c in w)
    for c, n in sorted(chars.items()):
        if n >= 2 and c not in vocab:
            vocab[c] = len(vocab)
    merges = train_bpe([[c for c in w] for w in words], 500)
    kept = []
    for a, b in merges:
        if a in vocab and b in vocab:
            kept.append([a, b])
            vocab.setdefault(a + b, len(vocab))
    write("bpe-metaspace-bytes.json", {
        "version": "1.0", "truncation": None, "padding": None,
        "added_tokens": [special(0, "<unk>"), special(1, "<s>"), special(2, "</s>"), special(3, "<mask>")],
        "normalizer": {"type": "Sequence", "normalizers": [
            {"type": "Prepend", "prepend": meta},
            {"type": "Replace", "pattern": {"String": " "}, "content": meta}]},
        "pre_tokenizer": None, "post_processor": None, "decoder": None,
        "model": {"type": "BPE", "dropout": None, "unk_token": "<unk>", "continuing_subword_prefix": None,
                  "end_of_word_suffix": None, "fuse_unk": True, "byte_fallback": True, "ignore_merges": False,
                  "vocab": vocab, "merges": kept}})


# ---- Byte-level BPE after a Split regex with Unicode classes -------------------------------
def byte_alphabet():
    keep = list(range(ord("!"), ord("~") + 1)) + list(range(0xA1, 0xAD)) + list(range(0xAE, 0x100))
    table, n = {}, 0
    for b in range(256):
        if b in keep:
            table[b] = chr(b)
        else:
            table[b] = chr(256 + n)
            n += 1
    return table


SPLIT_PATTERN = (
    r"[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+(?i:'s|'t|'re|'ve|'m|'ll|'d)?"
    r"|[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*(?i:'s|'t|'re|'ve|'m|'ll|'d)?"
    r"|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+")


def bytelevel_bpe():
    table = byte_alphabet()
    pieces = []
    for i, w in enumerate(words_of(TRAINING)):
        text = (" " if i else "") + w
        pieces.append([table[b] for b in text.encode("utf-8")])
    vocab = {table[b]: b for b in range(256)}
    merges = train_bpe(pieces, 600)
    kept = []
    for a, b in merges:
        kept.append([a, b])
        vocab.setdefault(a + b, len(vocab))
    eot = len(vocab)
    write("bytelevel-split-regex.json", {
        "version": "1.0", "truncation": None, "padding": None,
        "added_tokens": [special(eot, "<|endoftext|>")],
        "normalizer": {"type": "NFC"},
        "pre_tokenizer": {"type": "Sequence", "pretokenizers": [
            {"type": "Split", "pattern": {"Regex": SPLIT_PATTERN}, "behavior": "Isolated", "invert": False},
            {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": False, "use_regex": False}]},
        "post_processor": None, "decoder": None,
        "model": {"type": "BPE", "dropout": None, "unk_token": None, "continuing_subword_prefix": None,
                  "end_of_word_suffix": None, "fuse_unk": False, "byte_fallback": False, "ignore_merges": True,
                  "vocab": vocab, "merges": kept}})


# ---- Unigram over "▁"-prefixed words ---------------------------------------------------
def unigram():
    meta = "\u2581"
    words = [meta + unicodedata.normalize("NFKC", w).lower() for w in words_of(TRAINING)]
    pieces = Counter()
    for w in words:
        for i in range(len(w)):
            for n in range(1, 6):
                if i + n <= len(w):
                    pieces[w[i:i + n]] += 1
    # A piece holds "▁" only at its start, as a word-wise trainer would make it.
    chosen = [(p, c) for p, c in pieces.items() if meta not in p[1:] and (len(p) <= 3 or c >= 2)]
    chosen.sort(key=lambda pc: (-pc[1], pc[0]))
    chosen = chosen[:1500]
    total = sum(c for _, c in chosen)
    vocab = [["<unk>", 0.0], ["<pad>", 0.0], ["</s>", 0.0], [meta, round(math.log(pieces[meta] / total), 4)]]
    for i, (p, c) in enumerate(chosen):
        if p == meta:
            continue
        # Longer pieces are favoured a little, as a trained model does. The checker scores its
        # lattice over the whole text where the format scores it word by word, so two equally
        # scored segmentations of a word could come out either way by the rounding of the longer
        # sums: a small distinct offset per piece keeps segmentations apart.
        vocab.append([p, round(math.log(c / total) + 0.5 * len(p), 3) - (i * 7919 % 1009) * 1e-9])
    write("unigram-metaspace.json", {
        "version": "1.0", "truncation": None, "padding": None,
        "added_tokens": [special(1, "<pad>"), special(2, "</s>")],
        "normalizer": {"type": "Sequence", "normalizers": [
            {"type": "NFKC"},
            {"type": "Replace", "pattern": {"Regex": " {2,}"}, "content": " "},
            {"type": "Lowercase"}]},
        "pre_tokenizer": {"type": "Metaspace", "replacement": meta, "prepend_scheme": "first", "split": True},
        "post_processor": None, "decoder": None,
        "model": {"type": "Unigram", "unk_id": 0, "byte_fallback": False, "vocab": vocab}})


# ---- WordPiece after splits on spaces, punctuation and CJK ideographs ----------------------
def wordpiece():
    words = []
    for w in words_of(unicodedata.normalize("NFC", TRAINING).lower()):
        words.extend(x for x in "".join(c if c.isalnum() else " " for c in w).split() if x)
    vocab = {"[PAD]": 0, "[UNK]": 1, "[CLS]": 2, "[SEP]": 3, "[MASK]": 4}
    for c in sorted(set("".join(words))):
        vocab.setdefault(c, len(vocab))
        vocab.setdefault("##" + c, len(vocab))
    for p in ".,;:!?'\"-$€/()":
        vocab.setdefault(p, len(vocab))
    counts = Counter(words)
    for w, c in sorted(counts.items()):
        if c >= 2 or len(w) <= 4:
            vocab.setdefault(w, len(vocab))
    ends = Counter(w[i:] for w in words for i in range(1, len(w)) if len(w) - i <= 4)
    for s, c in sorted(ends.items()):
        if c >= 2:
            vocab.setdefault("##" + s, len(vocab))
    write("wordpiece-split.json", {
        "version": "1.0", "truncation": None, "padding": None,
        "added_tokens": [special(0, "[PAD]"), special(1, "[UNK]"), special(2, "[CLS]"), special(3, "[SEP]"),
                         special(4, "[MASK]")],
        "normalizer": {"type": "Sequence", "normalizers": [{"type": "NFC"}, {"type": "Lowercase"}]},
        "pre_tokenizer": {"type": "Sequence", "pretokenizers": [
            {"type": "WhitespaceSplit"},
            {"type": "Split", "pattern": {"Regex": r"[\p{P}\p{S}]"}, "behavior": "Isolated", "invert": False},
            {"type": "Split", "pattern": {"Regex": r"\p{Han}|\p{Hiragana}|\p{Katakana}"}, "behavior": "Isolated",
             "invert": False}]},
        "post_processor": None, "decoder": None,
        "model": {"type": "WordPiece", "unk_token": "[UNK]", "continuing_subword_prefix": "##",
                  "max_input_chars_per_word": 24, "vocab": vocab}})


metaspace_bpe()
bytelevel_bpe()
unigram()
wordpiece()
