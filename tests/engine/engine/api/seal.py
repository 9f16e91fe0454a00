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
# The most a package may ask for (128 * n * r bytes of memory, p passes one after the other): a file
# from elsewhere costs at most 256 MiB and some tens of seconds in the thread of its own import. The
# package is opened before the being's lock is taken (Being.bring_in), so that import is all it holds up.
MAX_MEMORY = 256 * 1024 * 1024
MAX_P = 16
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
        data = base64.b64decode(text, validate=True)
    except (binascii.Error, ValueError) as e:
        raise Refusal(DAMAGED) from e
    if encode(data) != text:
        raise Refusal(DAMAGED)
    return data


def associated_data(package: dict[str, Any]) -> bytes:
    """The package's own members, all but the sealed being, in one fixed form."""
    members = {k: v for k, v in package.items() if k != "being"}
    return json.dumps(members, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode("utf-8")


def _key(password: str, salt: bytes, n: int, r: int, p: int) -> bytes:
    from cryptography.hazmat.primitives.kdf.scrypt import Scrypt

    return Scrypt(salt=salt, length=32, n=n, r=r, p=p).derive(password.encode("utf-8"))


def seal(package: dict[str, Any], image: bytes, password: str) -> dict[str, Any]:
    """The package with its `seal` (how the key was made and the nonce) and its `being` sealed."""
    salt, nonce = os.urandom(SALT_BYTES), os.urandom(NONCE_BYTES)
    sealed = {**package, "seal": {"kdf": KDF, **COST, "salt": encode(salt), "cipher": CIPHER, "nonce": encode(nonce)}}
    key = _key(password, salt, **COST)
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM

    return {**sealed, "being": encode(AESGCM(key).encrypt(nonce, image, associated_data(sealed)))}


def _cost(params: dict[str, Any]) -> tuple[int, int, int]:
    n, r, p = params.get("n"), params.get("r"), params.get("p")
    if not all(isinstance(v, int) and not isinstance(v, bool) and v >= 1 for v in (n, r, p)):
        raise Refusal(DAMAGED)
    if n < 2 or n & (n - 1) or 128 * n * r > MAX_MEMORY or p > MAX_P:
        raise Refusal(DAMAGED)
    return n, r, p


def unseal(package: dict[str, Any], password: str) -> bytes:
    """The database bytes of a sealed package; refused for a wrong password or any change."""
    params = package.get("seal")
    if not isinstance(params, dict) or params.get("kdf") != KDF or params.get("cipher") != CIPHER:
        raise Refusal(DAMAGED)
    salt, nonce, sealed = decode(params.get("salt")), decode(params.get("nonce")), decode(package.get("being"))
    if len(nonce) != NONCE_BYTES:
        raise Refusal(DAMAGED)
    if password == "":
        raise Refusal(NEEDS_PASSWORD)
    key = _key(password, salt, *_cost(params))
    from cryptography.exceptions import InvalidTag
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM

    try:
        return AESGCM(key).decrypt(nonce, sealed, associated_data(package))
    except InvalidTag as e:
        raise Refusal(WRONG_PASSWORD) from e
