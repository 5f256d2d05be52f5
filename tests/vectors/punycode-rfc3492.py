# Writes punycode-rfc3492.json: the sample strings of RFC 3492 section 7.1 with the code points
# that Python's own Punycode codec (an independent decoder) gives for each.
#   python3 tests/vectors/punycode-rfc3492.py
import json, os

SAMPLES = [
    ("A", "Arabic (Egyptian)", "egbpdaj6bu4bxfgehfvwxn"),
    ("B", "Chinese (simplified)", "ihqwcrb4cv8a8dqg056pqjye"),
    ("C", "Chinese (traditional)", "ihqwctvzc91f659drss3x8bf0yb"),
    ("D", "Czech", "Proprostnemluvesky-uyb24dma41a"),
    ("E", "Hebrew", "4dbcagdahymbxekheh6e0a7fei0b"),
    ("F", "Hindi (Devanagari)", "i1baa7eci9glrd9b2ae1bj0hfcgg6iyaf8o0a1dig0cd"),
    ("G", "Japanese (kanji and hiragana)", "n8jok5ay5dzabd5bym9f0cm5685rrjetr6pdxa"),
    ("H", "Korean (Hangul syllables)", "989aomsvi5e83db1d2a355cv1e0vak1dwrv93d5xbh15a0dt30a5jpsd879ccm6fea98c"),
    ("I", "Russian (Cyrillic)", "b1abfaaepdrnnbgefbaDotcwatmq2g4l"),
    ("J", "Spanish", "PorqunopuedensimplementehablarenEspaol-fmd56a"),
    ("K", "Vietnamese", "TisaohkhngthchnitingVit-kjcr8268qyxafd2f1b9g"),
    ("L", "3<nen>B<gumi><kinpachi><sensei>", "3B-ww4c5e180e575a65lsy2b"),
    ("M", "<amuro><namie>-with-SUPER-MONKEYS", "-with-SUPER-MONKEYS-pc58ag80a8qai00g7n9n"),
    ("N", "Hello-Another-Way-<sorezore><no><basho>", "Hello-Another-Way--fc4qua05auwb3674vfr0b"),
    ("O", "<hitotsu><yane><no><shita>2", "2-u9tlzr9756bt3uc0v"),
    ("P", "Maji<de>Koi<suru>5<byou><mae>", "MajiKoi5-783gue6qz075azm5e"),
    ("Q", "<pafii>de<runba>", "de-jg4avhby1noc0d"),
    ("R", "<sono><supiido><de>", "d9juau41awczczp"),
    ("S", "-> $1.00 <-", "-> $1.00 <--"),
]

out = []
for letter, name, encoded in SAMPLES:
    decoded = encoded.encode("ascii").decode("punycode")
    # The program's decoder takes digits in lower case only; a sample whose encoded part (after the
    # last "-") holds an upper-case letter must fail there.
    encoded_part = encoded.rsplit("-", 1)[1] if "-" in encoded else encoded
    must_fail = any(c.isupper() for c in encoded_part)
    out.append({"sample": letter, "name": name, "label": "xn--" + encoded,
                "code_points": [ord(c) for c in decoded], "must_fail": must_fail})
    print(letter, must_fail, decoded)

with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "punycode-rfc3492.json"), "w") as f:
    json.dump(out, f, indent=1, ensure_ascii=False)
    f.write("\n")
