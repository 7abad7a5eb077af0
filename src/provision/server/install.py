#!/usr/bin/python3
# Torvane server installer (placeholder until the real installer lands).
import json
import sys

sys.stdout.write(json.dumps({"error": "установщик сервера ещё не готов"}, ensure_ascii=False) + "\n")
sys.stdout.flush()
sys.exit(1)
