"""Helpers that several test modules share."""
import hashlib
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


def directory_listing(root):
    """Every entry under `root` by relative path, told apart without opening
    anything but regular files: a directory, a link and its target, a file
    and the hash of its bytes, or any other kind of entry."""
    out = {}
    for dirpath, dirs, files in os.walk(root):
        for name in dirs + files:
            full = os.path.join(dirpath, name)
            mode = os.lstat(full).st_mode
            rel = os.path.relpath(full, root)
            if stat.S_ISLNK(mode):
                out[rel] = ("link", os.readlink(full))
            elif stat.S_ISDIR(mode):
                out[rel] = ("directory",)
            elif stat.S_ISREG(mode):
                with open(full, "rb") as f:
                    out[rel] = ("file", hashlib.sha256(f.read()).hexdigest())
            else:
                out[rel] = ("other", stat.S_IFMT(mode))
    return out
