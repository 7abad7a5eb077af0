#!/usr/bin/python3
# Torvane server network hook (placeholder until the real hook lands).
import sys

sys.exit(0)
