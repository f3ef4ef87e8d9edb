"""A fake of the MinerU parser package for the child's tests: the modules and names the child
uses, writing a small intermediate record and images as a scenario file tells it."""
