"""Helpers that several test modules share."""
import os
import stat


def directory_bytes(path):
    """Every file under the directory, by relative path, with its content."""
    found = {}
    for root, _, files in os.walk(path):
        for name in files:
            full = os.path.join(root, name)
            with open(full, "rb") as f:
                found[os.path.relpath(full, path)] = f.read()
    return found


def links_under(root):
    """Every symbolic link under `root`, by path relative to it."""
    found = []
    for dirpath, dirs, files in os.walk(root):
        for name in dirs + files:
            full = os.path.join(dirpath, name)
            if stat.S_ISLNK(os.lstat(full).st_mode):
                found.append(os.path.relpath(full, root))
    return sorted(found)
