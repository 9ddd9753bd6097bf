"""Authenticode signing of boot images for the boot-test drivers: test keys
made at test time (self-signed, never kept in the tree), sbsign and
sbverify from sbsigntool."""

import pathlib
import shutil
import subprocess

from qemu_process import ScenarioError

# Debian packages of the tools, for the error message when one is missing.
TOOLS = {"openssl": "openssl", "sbsign": "sbsigntool", "sbverify": "sbsigntool",
         "cert-to-efi-sig-list": "efitools", "sign-efi-sig-list": "efitools"}


def run_tool(cmd, timeout=60):
    """Runs one signing tool; its output on failure. Returns the result."""
    if shutil.which(cmd[0]) is None:
        raise ScenarioError(f"{cmd[0]} not found (package {TOOLS.get(cmd[0], '?')}; scripts/setup installs it)")
    try:
        return subprocess.run([str(c) for c in cmd], capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        raise ScenarioError(f"{cmd[0]} did not end within {timeout} s") from None


def checked(cmd):
    r = run_tool(cmd)
    if r.returncode != 0:
        raise ScenarioError(f"{cmd[0]} failed (status {r.returncode}): {(r.stderr or r.stdout).strip()}")
    return r


def make_key(directory, name):
    """A self-signed RSA-2048 certificate NAME.crt with its key NAME.key in
    directory; returns the path stem (directory/NAME)."""
    stem = pathlib.Path(directory) / name
    checked(["openssl", "req", "-new", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha256", "-days", "3650",
             "-subj", f"/CN=Tavro test key {name}/", "-keyout", f"{stem}.key", "-out", f"{stem}.crt"])
    return stem


def sign(image, stem, out):
    """Signs image with the key at stem (stem.key, stem.crt) into out."""
    checked(["sbsign", "--key", f"{stem}.key", "--cert", f"{stem}.crt", "--output", out, image])


def verify(image, stem):
    """sbverify must accept image's signature against stem.crt."""
    r = run_tool(["sbverify", "--cert", f"{stem}.crt", image])
    if r.returncode != 0:
        raise ScenarioError(f"sbverify rejects {image}: {(r.stderr or r.stdout).strip()}")
