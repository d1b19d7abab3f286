/*
 * Hands a list of jobs to a Python program and returns its results as JSON, so that tests can
 * compare the C++ ciphers with values computed elsewhere. Jobs and program text go out through
 * files in a temporary directory, and results come back over a pipe from the program's standard
 * output. A caller checks reference_available first, since run_reference throws when the program
 * can't finish.
 */
#pragma once

// An independent implementation of both encryption schemes, run as a Python program on the cryptography
// package, so that a fault shared by our encryption and decryption can't hide in a round trip.

#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include "support/temp_dir.hpp"
#include "zendra/common/json.hpp"

namespace moltrane_test {

// The record scheme derives a 32-byte AES key from the key text; the simple scheme uses the key's
// own bytes, which must therefore be a valid AES key length. The marker is 17 bytes, so an
// embedded IV is bytes 17 to 32 and the ciphertext starts at 33. Without the marker the IV comes
// from the job.
inline constexpr const char* kReferenceProgram = R"PY(
import base64, hashlib, json, sys
from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

MARKER = b"zendra-aesiv-pre-"

def b64(data):
    return base64.b64encode(data).decode("ascii")

def cbc(key, iv, data, encrypt):
    cipher = Cipher(algorithms.AES(key), modes.CBC(iv))
    if encrypt:
        padder = padding.PKCS7(128).padder()
        data = padder.update(data) + padder.finalize()
        enc = cipher.encryptor()
        return enc.update(data) + enc.finalize()
    dec = cipher.decryptor()
    plain = dec.update(data) + dec.finalize()
    unpadder = padding.PKCS7(128).unpadder()
    return unpadder.update(plain) + unpadder.finalize()

def derive(key_text, salt, iterations):
    return hashlib.pbkdf2_hmac("sha1", key_text.encode("latin-1"), salt, iterations, 32)

def run(job):
    op = job["op"]
    if op == "make_record":
        salt, iv = bytes.fromhex(job["salt"]), bytes.fromhex(job["iv"])
        ct = cbc(derive(job["key"], salt, job["iterations"]), iv, job["plaintext"].encode("utf-8"), True)
        return {"ciphertext": b64(ct), "iv": b64(iv), "salt": b64(salt), "iterations": job["iterations"]}
    if op == "open_record":
        r = job["record"]
        salt, iv, ct = (base64.b64decode(r[k]) for k in ("salt", "iv", "ciphertext"))
        return cbc(derive(job["key"], salt, r.get("iterations", 100000)), iv, ct, False).decode("utf-8")
    if op == "make_simple":
        iv = job["iv"].encode("utf-8")
        ct = cbc(job["key"].encode("utf-8"), iv, job["plaintext"].encode("utf-8"), True)
        return b64(MARKER + iv + ct) if job["embed"] else b64(ct)
    if op == "open_simple":
        data = base64.b64decode(job["text"])
        if data.startswith(MARKER):
            iv, data = data[17:33], data[33:]
        else:
            iv = job["iv"].encode("utf-8")
        return cbc(job["key"].encode("utf-8"), iv, data, False).decode("utf-8")
    raise ValueError(op)

with open(sys.argv[1], encoding="utf-8") as f:
    jobs = json.load(f)
json.dump([run(job) for job in jobs], sys.stdout)
)PY";

// Whether python3 with the cryptography package is there.
inline bool reference_available() {
    return std::system("python3 -c 'import cryptography' >/dev/null 2>&1") == 0;
}

// Runs the jobs and answers one result per job, in order.
inline zendra::Json run_reference(const zendra::Json& jobs) {
    zendra::testing::TempDir dir("moltrane-reference");
    std::string program = (dir.path() / "reference.py").string();
    std::string input = (dir.path() / "jobs.json").string();
    // The unnamed stream is closed at the end of the statement, so the file is complete before
    // python3 opens it.
    std::ofstream(program) << kReferenceProgram;
    std::ofstream(input) << jobs.dump();
    std::string command = "python3 '" + program + "' '" + input + "'";
    // The deleter closes the pipe if an append below throws.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), &pclose);
    if (!pipe) throw std::runtime_error("cannot start python3");
    std::string output;
    char buffer[4096];
    // Reads to the end before waiting for the child, which would otherwise block on a full pipe.
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0;)
        output.append(buffer, n);
    // Released first, so that the deleter doesn't close the pipe a second time.
    int status = pclose(pipe.release());
    if (status != 0)
        throw std::runtime_error("reference program failed with status " + std::to_string(status));
    // The program prints after its last job, so one failing job leaves no results to parse.
    return zendra::Json::parse(output);
}

}  // namespace moltrane_test
