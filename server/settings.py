"""The backend's settings: a small JSON object kept in the state folder."""

import copy
import json
import os
import sys
import tempfile
import threading
from pathlib import Path
from typing import Any

SETTINGS_FILE = "backend-settings.json"
DEFAULTS: dict[str, Any] = {"auto_update": False}


class SettingsError(Exception):
    """The settings could not be saved; the stored and the served values stay as they were."""


def _reject_constant(name: str) -> Any:
    # NaN and Infinity are not JSON; stored, they would make the settings unreadable to the shell.
    raise ValueError(f"{name} is not a JSON value")


def _unique_object(pairs: list[tuple[str, Any]]) -> dict[str, Any]:
    result = dict(pairs)
    if len(result) != len(pairs):
        raise ValueError("duplicate member name")
    return result


def parse_strict_json(text: str) -> Any:
    """Parses one JSON document, refusing what other JSON readers would not accept."""
    return json.loads(text, parse_constant=_reject_constant, object_pairs_hook=_unique_object)


def _fsync_dir(folder: Path) -> None:
    try:
        fd = os.open(folder, os.O_RDONLY)
    except OSError:
        return  # not every platform opens folders; the rename itself is still atomic
    try:
        os.fsync(fd)
    except OSError:
        pass
    finally:
        os.close(fd)


def write_json_atomically(path: Path, value: Any) -> None:
    """Replaces `path` with `value` so that a reader, or a crash, sees the old or the new
    document whole, never a partial one."""
    path.parent.mkdir(parents=True, exist_ok=True)
    data = (json.dumps(value, indent=2, sort_keys=True, allow_nan=False) + "\n").encode()
    fd, temp_name = tempfile.mkstemp(dir=path.parent, prefix=f".{path.name}.", suffix=".tmp")
    try:
        with os.fdopen(fd, "wb") as temp:
            temp.write(data)
            temp.flush()
            os.fsync(temp.fileno())
        os.replace(temp_name, path)
    except BaseException:
        try:
            os.unlink(temp_name)
        except OSError:
            pass
        raise
    _fsync_dir(path.parent)


class SettingsStore:
    """Settings shared by the request threads; every change is saved before it is served."""

    def __init__(self, folder: Path) -> None:
        self._path = folder / SETTINGS_FILE
        self._lock = threading.Lock()
        self._values = {**DEFAULTS, **self._load()}

    @property
    def path(self) -> Path:
        return self._path

    def _load(self) -> dict[str, Any]:
        try:
            stored = parse_strict_json(self._path.read_text(encoding="utf-8"))
        except FileNotFoundError:
            return {}
        except (OSError, ValueError) as error:
            # A damaged file must not keep the backend, and so the overlay, from starting.
            print(f"[devserver] ignoring unreadable {self._path}: {error}", file=sys.stderr)
            return {}
        if not isinstance(stored, dict):
            print(f"[devserver] ignoring {self._path}: not a JSON object", file=sys.stderr)
            return {}
        return stored

    def snapshot(self) -> dict[str, Any]:
        with self._lock:
            return copy.deepcopy(self._values)

    def set(self, key: str, value: Any) -> None:
        with self._lock:
            updated = {**self._values, key: value}
            try:
                write_json_atomically(self._path, updated)
            except (OSError, ValueError) as error:
                raise SettingsError(f"cannot save {self._path}: {error}") from error
            self._values = updated
