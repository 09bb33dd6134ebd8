#!/usr/bin/python3
"""Cross-checks the agent's cryptography against an independent implementation.

    make_crypto_fixtures.py            writes crypto_fixtures.json beside this file
    make_crypto_fixtures.py verify F   checks a sealed password and wrapped key
                                       written by the C++ tests; exit 0 when they
                                       open, 1 with a reason otherwise

Everything here is built from the `cryptography` package (Debian's
python3-cryptography) and written out independently of the C++ code: the
signed texts are joined here, signatures made here, passwords sealed and seal
keys wrapped here the way the phone does it.
"""

import base64
import hashlib
import hmac
import json
import os
import sys

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import (
    decode_dss_signature,
    encode_dss_signature,
)
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

CURVE = ec.SECP256R1()
ORDER = 0xFFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551
HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "crypto_fixtures.json")


def b64(b):
    return base64.b64encode(b).decode()


def unb64(s):
    return base64.b64decode(s, validate=True)


def fixed_key(label):
    """A private key that is the same on every run, derived from a label."""
    d = int.from_bytes(hashlib.sha256(label.encode()).digest(), "big") % (ORDER - 1) + 1
    return ec.derive_private_key(d, CURVE)


def scalar_hex(key):
    return key.private_numbers().private_value.to_bytes(32, "big").hex()


def point(key):
    return key.public_key().public_bytes(Encoding.X962, PublicFormat.UncompressedPoint)


def load_point(b):
    if len(b) != 65 or b[0] != 4:
        raise ValueError("not an uncompressed point")
    return ec.EllipticCurvePublicKey.from_encoded_point(CURVE, b)


def hkdf32(ikm, salt, info):
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=salt, info=info).derive(ikm)


def sign_rs(key, text):
    r, s = decode_dss_signature(key.sign(text.encode(), ec.ECDSA(hashes.SHA256())))
    return r, s


def rs_bytes(r, s):
    return r.to_bytes(32, "big") + s.to_bytes(32, "big")


def seal_info(machine_id, device_id):
    return "\n".join(["pellawinch-seal/v1", machine_id, device_id]).encode()


def wrap_info(machine_id, device_id, nonce):
    return "\n".join(["pellawinch-wrap/v1", machine_id, device_id, nonce]).encode()


def seal(password, phone_public, machine_id, device_id, ephemeral, gcm_nonce):
    shared = ephemeral.exchange(ec.ECDH(), load_point(phone_public))
    key = point(ephemeral)
    seal_key = hkdf32(shared, key, seal_info(machine_id, device_id))
    return key, gcm_nonce + AESGCM(seal_key).encrypt(gcm_nonce, password.encode(), None)


def derive_seal_key(phone_private, sealed_key, machine_id, device_id):
    shared = phone_private.exchange(ec.ECDH(), load_point(sealed_key))
    return hkdf32(shared, sealed_key, seal_info(machine_id, device_id))


def wrap(secret, session_public, machine_id, device_id, nonce):
    ephemeral = ec.generate_private_key(CURVE)
    shared = ephemeral.exchange(ec.ECDH(), load_point(session_public))
    key = point(ephemeral)
    wrap_key = hkdf32(shared, key, wrap_info(machine_id, device_id, nonce))
    gcm_nonce = os.urandom(12)
    return {"key": b64(key), "box": b64(gcm_nonce + AESGCM(wrap_key).encrypt(gcm_nonce, secret, None))}


def gcm_open(key, box):
    return AESGCM(key).decrypt(box[:12], box[12:], None)


# RFC 5869, appendix A, test cases 1 to 3 (the full 42 and 82-byte OKMs).
RFC5869 = [
    (
        "0b" * 22,
        "000102030405060708090a0b0c",
        "f0f1f2f3f4f5f6f7f8f9",
        "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf"
        "34007208d5b887185865",
    ),
    (
        bytes(range(0x00, 0x50)).hex(),
        bytes(range(0x60, 0xB0)).hex(),
        bytes(range(0xB0, 0x100)).hex(),
        "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c"
        "59045a99cac7827271cb41c65e590e09da3275600c2f09b8367793a9aca3db71"
        "cc30c58179ec3e87c14c01d5c1f3434f1d87",
    ),
    (
        "0b" * 22,
        "",
        "",
        "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d"
        "9d201395faa4b61a96c8",
    ),
]


def hkdf_vectors():
    out = []
    for ikm, salt, info, okm in RFC5869:
        full = HKDF(
            algorithm=hashes.SHA256(), length=len(okm) // 2, salt=bytes.fromhex(salt), info=bytes.fromhex(info)
        ).derive(bytes.fromhex(ikm))
        assert full.hex() == okm, "RFC 5869 vector mistyped"
        out.append({"ikm": ikm, "salt": salt, "info": info, "okm": okm[:64]})
    return out


def signing_cases(signer, machine_id, device_id):
    session_key = b64(point(fixed_key("fixture session key for v2")))
    password_key = b64(point(fixed_key("fixture phone password key")))
    wrapped = {"key": b64(point(fixed_key("fixture wrap key"))), "box": b64(bytes(range(60)))}
    nonce = "q3Jx-7Lm_P0aZ9kT2vW8yA"

    def command(name, head, lines, action, **extra):
        case = {
            "name": name,
            "machineId": machine_id,
            "deviceId": device_id,
            "action": action,
            "nonce": nonce,
            "sessionKey": extra.get("sessionKey", ""),
            "passwordKey": extra.get("passwordKey", ""),
            "wrappedKey": extra.get("wrappedKey"),
            "wait": extra.get("wait", 0),
            "approval": None,
            "text": "\n".join([head] + lines),
        }
        return case

    cases = [
        command("v1 unlock", "pellawinch/v1", [machine_id, device_id, "unlock", nonce], "unlock"),
        command(
            "v2 with session, password key and wrapped key",
            "pellawinch/v2",
            [machine_id, device_id, "unlock", nonce, session_key, password_key, wrapped["key"], wrapped["box"]],
            "unlock",
            sessionKey=session_key,
            passwordKey=password_key,
            wrappedKey=wrapped,
        ),
        command(
            "v2 with a password key only",
            "pellawinch/v2",
            [machine_id, device_id, "lock", nonce, "", password_key, "", ""],
            "lock",
            passwordKey=password_key,
        ),
        command(
            "wait, carrying a password key",
            "pellawinch-wait/v1",
            [machine_id, device_id, nonce, "900"],
            "setWait",
            passwordKey=password_key,
            wait=900,
        ),
    ]
    approval = {
        "id": "7D3C1E2A-0B4F-4C8D-9E6A-1F2B3C4D5E6F",
        "title": "sudo on \u00e9tude",
        "detail": "alice: apt-get install \"zlib\"",
        "nonce": "Zp0Lq9Xv-3Tn_Ry8Ws7Ua1",
        "expiresIn": 300,
    }
    cases.append(
        {
            "name": "approve",
            "machineId": machine_id,
            "deviceId": device_id,
            "action": "approve",
            "nonce": "",
            "sessionKey": "",
            "passwordKey": "",
            "wrappedKey": None,
            "wait": 0,
            "approval": approval,
            "text": "\n".join(
                [
                    "pellawinch-approve/v1",
                    machine_id,
                    device_id,
                    approval["id"],
                    approval["nonce"],
                    approval["title"],
                    approval["detail"],
                ]
            ),
        }
    )
    for case in cases:
        while True:
            r, s = sign_rs(signer, case["text"])
            sig = b64(rs_bytes(r, s))
            # The first case doubles as the base64url test, which needs a
            # signature with '+' or '/' in it.
            if case is not cases[0] or "+" in sig or "/" in sig:
                break
        case["signature"] = sig
        if case is cases[0]:
            case["derSignature"] = b64(encode_dss_signature(r, s))
            # Plain ECDSA accepts both s and n-s; phones do not normalise s.
            case["otherSSignature"] = b64(rs_bytes(r, ORDER - s))
    return cases


def pairing_cases(machine_id, device_id, signer):
    token = "Wq-3_zT9aLm0Xy7Vb2Nc4g"
    public_key = b64(point(signer))
    password_key = b64(point(fixed_key("fixture phone password key")))
    out = []
    for version, pk in (("v1", ""), ("v2", password_key)):
        lines = ["pellawinch-pair/" + version, machine_id, device_id, "Ana\u2019s iPhone", public_key]
        if pk:
            lines.append(pk)
        text = "\n".join(lines)
        out.append(
            {
                "token": token,
                "machineId": machine_id,
                "deviceId": device_id,
                "deviceName": "Ana\u2019s iPhone",
                "publicKey": public_key,
                "passwordKey": pk,
                "text": text,
                "proof": b64(hmac.new(token.encode(), text.encode(), hashlib.sha256).digest()),
            }
        )
    return out


def sealing(machine_id, device_id):
    phone = fixed_key("fixture phone password key")
    session = fixed_key("fixture agent session key")
    password = "correct h\u00f6rse \u2713 battery"
    key, box = seal(password, point(phone), machine_id, device_id, ec.generate_private_key(CURVE), os.urandom(12))
    nonce = "Hn4Kd-8Pq_2Rs6Tu0Vw3Xy"
    seal_key = derive_seal_key(phone, key, machine_id, device_id)
    ephemeral = fixed_key("fixture agent ephemeral seal key")
    gcm_nonce = bytes.fromhex("a1a2a3a4a5a6a7a8a9aaabac")
    det_key, det_box = seal(password, point(phone), machine_id, device_id, ephemeral, gcm_nonce)
    return {
        "machineId": machine_id,
        "deviceId": device_id,
        "password": password,
        "phonePasswordPrivate": scalar_hex(phone),
        "phonePasswordKey": b64(point(phone)),
        "sessionPrivate": scalar_hex(session),
        "sessionKey": b64(point(session)),
        "nonce": nonce,
        "sealedKey": b64(key),
        "sealedBox": b64(box),
        "wrappedKey": wrap(seal_key, point(session), machine_id, device_id, nonce),
        "deterministic": {
            "ephemeralPrivate": scalar_hex(ephemeral),
            "gcmNonce": gcm_nonce.hex(),
            "sealedKey": b64(det_key),
            "sealedBox": b64(det_box),
        },
    }


def generate():
    machine_id = "5C1F0E9A-33B7-4E0D-8A42-9F6D2B71C0AE"
    device_id = "B4E2A1C3-7D5F-4A9B-8C6E-0F1D2E3A4B5C"
    signer = fixed_key("fixture phone signing key")
    digest = hashlib.sha256(point(signer)).hexdigest().upper()
    fixtures = {
        "about": "Made by make_crypto_fixtures.py with the Python cryptography package; do not edit.",
        "signing": {
            "publicKey": b64(point(signer)),
            "fingerprint": "-".join([digest[0:4], digest[4:8], digest[8:12]]),
            "deviceIdHash": hashlib.sha256(device_id.encode()).hexdigest(),
            "deviceId": device_id,
            "cases": signing_cases(signer, machine_id, device_id),
        },
        "pairing": pairing_cases(machine_id, device_id, signer),
        "sealing": sealing(machine_id, device_id),
        "hkdf": hkdf_vectors(),
    }
    with open(OUT, "w", encoding="utf-8") as f:
        json.dump(fixtures, f, indent=2, ensure_ascii=False)
        f.write("\n")


def verify(path):
    """Opens a password sealed by the C++ code with the phone's private key
    and unwraps a key the C++ code wrapped for a session key."""
    with open(path, encoding="utf-8") as f:
        v = json.load(f)
    phone = ec.derive_private_key(int(v["phonePasswordPrivate"], 16), CURVE)
    session = ec.derive_private_key(int(v["sessionPrivate"], 16), CURVE)
    sealed_key, sealed_box = unb64(v["sealedKey"]), unb64(v["sealedBox"])
    if len(sealed_box) != 28 + len(v["password"].encode()):
        return "sealed box has the wrong length"
    seal_key = derive_seal_key(phone, sealed_key, v["machineId"], v["deviceId"])
    if gcm_open(seal_key, sealed_box).decode() != v["password"]:
        return "sealed box opened to another password"
    wrap_key_bytes = unb64(v["wrappedKey"])
    shared = session.exchange(ec.ECDH(), load_point(wrap_key_bytes))
    wrap_key = hkdf32(shared, wrap_key_bytes, wrap_info(v["machineId"], v["deviceId"], v["nonce"]))
    if gcm_open(wrap_key, unb64(v["wrappedBox"])) != seal_key:
        return "wrapped key did not unwrap to the seal key"
    return None


def main():
    if len(sys.argv) == 1:
        generate()
        return 0
    if len(sys.argv) == 3 and sys.argv[1] == "verify":
        try:
            problem = verify(sys.argv[2])
        except Exception as e:  # any failure to open is a failed check
            problem = "%s: %s" % (type(e).__name__, e)
        if problem:
            print(problem, file=sys.stderr)
            return 1
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
