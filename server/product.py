"""The shell's product facts, from the file its build compiles in (shell/config/product.json), so
that this backend plays the shell's own build and serves the shell's own policy."""

import json
from pathlib import Path

PRODUCT_FILE = Path(__file__).resolve().parent.parent / "shell" / "config" / "product.json"
_FACTS = json.loads(PRODUCT_FILE.read_text(encoding="utf-8"))

EDITION: str = _FACTS["edition"]
VERSION: str = _FACTS["version"]
PRODUCT_NAMES: dict[str, str] = dict(_FACTS["product_names"])
CSP: str = _FACTS["csp"]
# The page template's folder, relative to the shell's project folder.
PAGE_LOCATION: str = _FACTS["page_location"]
