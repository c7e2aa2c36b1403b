"""Helpers that several test modules share."""
import os


def directory_bytes(path):
    """Every file under the directory, by relative path, with its content."""
    found = {}
    for root, _, files in os.walk(path):
        for name in files:
            full = os.path.join(root, name)
            with open(full, "rb") as f:
                found[os.path.relpath(full, path)] = f.read()
    return found
