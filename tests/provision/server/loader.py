# Loads the server programs as modules, so their functions can be tested
# without running them (their main sequence is behind `__name__`).
import importlib.util
import os

SOURCE = os.environ.get(
    "TORVANE_SERVER_SOURCES",
    os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "src", "provision", "server"))


def load(name, file):
    spec = importlib.util.spec_from_file_location(name, os.path.join(SOURCE, file))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module
