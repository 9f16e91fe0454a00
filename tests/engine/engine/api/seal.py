"""Sealing a package's being with its password: a key from the password by scrypt (a random salt, the
parameters kept in the package) and AES-256-GCM over the database, with the package's other members
as associated data. A wrong password, a changed byte or a cut file fails the seal's check, so
nothing of such a package is read.
"""

from __future__ import annotations

import base64
import binascii
import json
import os
from typing import Any

from engine.api.being import Refusal

# The cryptography package is imported where a package is sealed or unsealed: importing it takes
# about 80 ms, a third of the engine's start, which nothing else needs.

KDF = "scrypt"
CIPHER = "AES-256-GCM"
# scrypt's cost: 32 MiB and about a third of a second for each pack and each import.
COST = {"n": 2**15, "r": 8, "p": 1}
# The most a package may ask for: about eight times this engine's own cost, so a file from elsewhere
# takes at most 256 MiB and a few seconds in the thread of its own import before it is refused or
# opened. The package is opened before the being's lock is taken (Being.bring_in), so that import is
# all it holds up. The memory is what the library takes, 128 * r * (n + p + 2) bytes; the time grows
# with n * r * p (the mixing), with r * p (the key material PBKDF2 makes before the mixing and reads
# after it) and with that times the salt's length (PBKDF2 hashes the salt again for every 32 bytes).
MAX_MEMORY = 256 * 1024 * 1024
MAX_WORK = 8 * COST["n"] * COST["r"] * COST["p"]
MAX_N = 2**20
MAX_R = 64
MAX_P = 16
MAX_SALT_BYTES = 64
SALT_BYTES = 16
NONCE_BYTES = 12

DAMAGED = "The package is damaged or incomplete."
NEEDS_PASSWORD = "This package is protected by a password."
WRONG_PASSWORD = "The password is wrong, or the package was changed."


def encode(data: bytes) -> str:
    return base64.b64encode(data).decode("ascii")


def decode(text: Any) -> bytes:
    """Base64 as `encode` writes it and nothing else: another spelling of the same bytes is a change."""
    if not isinstance(text, str):
        raise Refusal(DAMAGED)
    try:
        # Strict, in C: only the alphabet, and the padding at the end (a being's text is long).
        data = binascii.a2b_base64(text, strict_mode=True)
    except (binascii.Error, ValueError) as e:
        raise Refusal(DAMAGED) from e
    # Of the right length, only the last four characters can spell the same bytes another way, with
    # bits left over.
    rest = len(data) % 3
    if len(text) != 4 * -(-len(data) // 3) or (rest and encode(data[-rest:]) != text[-4:]):
        raise Refusal(DAMAGED)
    return data


def associated_data(package: dict[str, Any]) -> bytes:
    """The package's own members, all but the sealed being, in one fixed form."""
    members = {k: v for k, v in package.items() if k != "being"}
    return json.dumps(members, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode("utf-8")


def _key(password: str, salt: bytes, n: int, r: int, p: int) -> bytes:
    from cryptography.hazmat.primitives.kdf.scrypt import Scrypt

    try:
        return Scrypt(salt=salt, length=32, n=n, r=r, p=p).derive(password.encode("utf-8"))
    except MemoryError as e:
        # How the library refuses parameters it will not take (before any work), or memory runs short.
        raise Refusal(DAMAGED) from e


def seal(package: dict[str, Any], image: bytes, password: str) -> dict[str, Any]:
    """The package with its `seal` (how the key was made and the nonce) and its `being` sealed."""
    salt, nonce = os.urandom(SALT_BYTES), os.urandom(NONCE_BYTES)
    sealed = {**package, "seal": {"kdf": KDF, **COST, "salt": encode(salt), "cipher": CIPHER, "nonce": encode(nonce)}}
    key = _key(password, salt, **COST)
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM

    return {**sealed, "being": encode(AESGCM(key).encrypt(nonce, image, associated_data(sealed)))}


def _cost(params: dict[str, Any]) -> tuple[int, int, int]:
    """The seal's parameters; refused when deriving the key would cost more than a package may ask,
    or the library would refuse them."""
    n, r, p = params.get("n"), params.get("r"), params.get("p")
    if not all(isinstance(v, int) and not isinstance(v, bool) and v >= 1 for v in (n, r, p)):
        raise Refusal(DAMAGED)
    if n < 2 or n & (n - 1) or n > MAX_N or r > MAX_R or p > MAX_P:
        raise Refusal(DAMAGED)
    if n * r * p > MAX_WORK or 128 * r * (n + p + 2) > MAX_MEMORY:
        raise Refusal(DAMAGED)
    if n >= 2 ** (16 * r):  # the library's own rule
        raise Refusal(DAMAGED)
    return n, r, p


def unseal(members: dict[str, Any], sealed: bytes, password: str, as_written: bool) -> bytes:
    """The database bytes of a sealed being, given the package's other members; refused for a wrong
    password or any change. The seal authenticates the members as they were parsed, so `as_written`
    says whether the file was exactly the form this engine writes of them: only then is what the
    seal authenticates what a reader of the file sees."""
    params = members.get("seal")
    if not isinstance(params, dict) or params.get("kdf") != KDF or params.get("cipher") != CIPHER:
        raise Refusal(DAMAGED)
    salt, nonce = decode(params.get("salt")), decode(params.get("nonce"))
    if len(nonce) != NONCE_BYTES or len(salt) > MAX_SALT_BYTES:
        raise Refusal(DAMAGED)
    if password == "":
        raise Refusal(NEEDS_PASSWORD)
    if not as_written:
        raise Refusal(WRONG_PASSWORD)
    key = _key(password, salt, *_cost(params))
    from cryptography.exceptions import InvalidTag
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM

    try:
        return AESGCM(key).decrypt(nonce, sealed, associated_data(members))
    except InvalidTag as e:
        raise Refusal(WRONG_PASSWORD) from e
