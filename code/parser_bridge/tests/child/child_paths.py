"""Where the child's tests find the child and the fake MinerU package; importing this puts both
first on the module path of the test process."""
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
CHILD = HERE.parent.parent / "child"
FAKE = HERE.parent / "fake_mineru"

for folder in (str(CHILD), str(FAKE)):
    if folder not in sys.path:
        sys.path.insert(0, folder)
