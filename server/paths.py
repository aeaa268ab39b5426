"""Where the development backend finds the project's files and keeps its state."""

import os
from pathlib import Path

from server import product

# Found from this module rather than the working directory, so the backend serves the right
# project however it was started.
PROJECT_ROOT = Path(__file__).resolve().parent.parent
SERVER_DIR = PROJECT_ROOT / "server"
STATIC_DIR = SERVER_DIR / "static"
# The template the shell compiles in, from the same folder.
TEMPLATE_PATH = (PROJECT_ROOT / "shell" / product.PAGE_LOCATION / "index.html").resolve()
SHELL_ICON_PATH = PROJECT_ROOT / "shell" / "icons" / "icon.ico"


def state_dir() -> Path:
    """The folder the shell also keeps its log in: under the runtime folder when one is given."""
    runtime = os.environ.get("BRINDLEMAR_RUNTIME_DIR", "")
    if runtime:
        return Path(runtime) / "state"
    return PROJECT_ROOT / "state"
