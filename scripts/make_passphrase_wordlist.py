#!/usr/bin/env python3
"""Builds data/passphrase-english.txt, the generator's passphrase word list.

Run once by hand; the build only embeds the committed list. Sources: Debian's `wamerican`
(/usr/share/dict/american-english) for the words, and the EFF long list shipped by Debian's
`diceware` package as the preferred pick. Only plain lower-case a-z words between "able" and
"zoo" qualify, minus a small list of words unfit for a passphrase shown on screen. Per length the
EFF words come first, then other dictionary words; within each group the order is a SHA-256 of
the word, so the pick is spread over the alphabet and the same on every run.

Usage: scripts/make_passphrase_wordlist.py [output]   (default data/passphrase-english.txt)
"""
import hashlib
import pathlib
import re
import sys

DICT = pathlib.Path("/usr/share/dict/american-english")
EFF = pathlib.Path("/usr/lib/python3/dist-packages/diceware/wordlists/wordlist_en_eff.txt")

# Words per length, 3 to 9 letters: 1936 in all, 1854 of them of 4 to 8 letters.
COUNTS = {3: 81, 4: 434, 5: 559, 6: 471, 7: 314, 8: 76, 9: 1}
FIRST, LAST = "able", "zoo"
REQUIRED = {"able", "zoo", "about", "board", "mention", "zebra"}

# Kept out whatever the sources say: slurs, sexual and violent words, and words easily read so.
EXCLUDED = set("""
abuse abused abuser anal anus arse ass bastard bitch bloody bomb boob booze breast butt
cocaine cock coon crap cum damn dick dildo drug drunk dyke fag fart fatal fuck gay genital
gook gun hell heroin homo horny hooker jew kill killer kinky kkk lesbian lust murder naked nazi
negro nigger nude opium orgasm orgy penis pimp piss porn porno prick pubic queer racist rape
raped rapist rectum satan semen sex sexy shit slave slut sperm stab suicide terror tit torture
urine vagina weed whore
""".split())

PLAIN = re.compile(r"^[a-z]+$")


def order(word: str) -> bytes:
    return hashlib.sha256(word.encode()).digest()


def main() -> int:
    out = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "data/passphrase-english.txt")
    dictionary = {w.strip() for w in DICT.read_text(encoding="utf-8").splitlines()}
    dictionary = {
        w for w in dictionary
        if PLAIN.match(w) and FIRST <= w <= LAST and 3 <= len(w) <= 9 and w not in EXCLUDED
    }
    eff = set()
    for line in EFF.read_text(encoding="utf-8").splitlines():
        parts = line.split()
        if len(parts) == 2 and parts[1] in dictionary:
            eff.add(parts[1])
    missing = REQUIRED - dictionary
    if missing:
        sys.exit(f"required words not in the dictionary: {sorted(missing)}")

    chosen = []
    for length, count in COUNTS.items():
        forced = sorted(w for w in REQUIRED if len(w) == length)
        rest = [w for w in dictionary if len(w) == length and w not in REQUIRED]
        rest.sort(key=lambda w: (w not in eff, order(w)))
        pick = forced + rest[: count - len(forced)]
        if len(pick) != count:
            sys.exit(f"only {len(pick)} words of {length} letters, {count} needed")
        chosen.extend(pick)
    chosen.sort()
    assert chosen[0] == FIRST and chosen[-1] == LAST and len(set(chosen)) == 1936
    out.write_text("\n".join(chosen) + "\n", encoding="ascii")
    digest = hashlib.sha256(out.read_bytes()).hexdigest()
    print(f"{out}: {len(chosen)} words, sha256 {digest}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
