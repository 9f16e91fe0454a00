"""This computer as the stand-in reports it (the `machine` and `mode` keys of the status), the mode
routes, and packing the being to move it away (`export`, `export/show`).

The scenario's `computer` object picks the variant; see tests/engine/README.md.
"""

from __future__ import annotations

import copy
import os
import threading
from typing import Any

from engine.api.being import LOCAL_MODEL, MOVED_TO, Being, Refusal, json_copy
from engine.api.scenario import ScenarioError, _bool, _choice, _object
from engine.api.package import FORMAT, file_name, write_package
from engine.api.process import wait_for_file
from engine.api.seal import encode, seal
from engine.api.store import SaveError, Store

MODES = ("gpu", "cpu", "cloud", "unsupported")
GPU_MODEL = "stand-in-7b"
GPU_DOWNLOAD_MB = 5200

_COMPUTER = _object(
    {
        "mode": _choice(*MODES, "absent", "null"),
        "confirm": _bool,
        "introduced": _bool,
        "switched": _bool,
        "chosen_by": _choice("computer", "speed", "settings"),
        "gpu": _choice("absent", "unknown", "in_use", "partly", "off"),
        "speed_check": _bool,
        "machine_error": _bool,
        "low_memory": _bool,
        "low_disk": _bool,
        "old_system": _bool,
    }
)


def check_computer(value: Any, where: str) -> dict[str, Any]:
    options = _COMPUTER(value, where)
    if options.get("mode") in ("absent", "null") and options.get("confirm"):
        raise ScenarioError(f"{where}.confirm needs a mode")
    return options


def _machine(options: dict[str, Any]) -> dict[str, Any]:
    if options.get("machine_error"):
        return {"error": "the stand-in could not measure this computer", "runs_on": "processor"}
    low_memory = options.get("low_memory", False)
    machine: dict[str, Any] = {
        "runs_on": "processor",
        "windows": {"ok": not options.get("old_system", False)},
        "ram": {"ok": not low_memory, "gb": 7.5 if low_memory else 32, "installed": False, "minimum_gb": 16},
        "disk": {"ok": not options.get("low_disk", False), "free_gb": 3 if options.get("low_disk") else 120, "minimum_gb": 12},
    }
    gpu = options.get("gpu", "absent")
    if gpu == "unknown":
        machine["gpu"] = {"in_use": None, "partly": False, "device": None}
    elif gpu in ("in_use", "partly"):
        machine["gpu"] = {"in_use": True, "partly": gpu == "partly", "device": "Stand-in Graphics 600"}
        machine["runs_on"] = "graphics_card"
    elif gpu == "off":
        machine["gpu"] = {"in_use": False, "partly": False, "device": None}
    return machine


class ThisComputer:
    """The mode the stand-in's engine picked for this computer, and whether the being has moved away."""

    def __init__(self, store: Store, options: dict[str, Any], given: set[str], pack_script: dict[str, Any]) -> None:
        self._lock = threading.Lock()
        self._pack_script = pack_script
        self._store = store
        self._options = copy.deepcopy(options)
        self._given = given
        self._machine = _machine(options)
        mode = options.get("mode", "cpu")
        self._mode = None if mode in ("absent", "null") else self._mode_view(mode)
        self._next_start: str | None = None

    def _mode_view(self, mode: str) -> dict[str, Any]:
        o = self._options
        local = mode in ("gpu", "cpu")
        confirm = o.get("confirm", False) and mode != "unsupported"
        model = GPU_MODEL if mode == "gpu" else LOCAL_MODEL
        return {
            "mode": mode,
            "model": model,
            "switched": o.get("switched", False),
            "confirm": confirm,
            "needs_key": not local,
            "local_converses": local,
            "introduced": o.get("introduced", True),
            "chosen_by": o.get("chosen_by", "computer"),
            "reason": "the stand-in's choice for this computer",
            "download_mb": GPU_DOWNLOAD_MB if confirm else 0,
            "memory_short": mode == "cloud" and o.get("low_memory", False),
            "speed_check": o.get("speed_check", False),
            "computer": {
                "ram_gb": self._machine.get("ram", {}).get("gb", 32),
                "cores": 8,
                "avx2": True,
                "card": "Stand-in Graphics 600" if mode == "gpu" else "",
                "vram_mib": 8192 if mode == "gpu" else 0,
                "builtin": [] if mode == "gpu" else ["Stand-in Integrated"],
            },
        }

    def over(self, status: dict[str, Any]) -> dict[str, Any]:
        """The status with this computer's keys laid over it; members the scenario's `being` sets stay."""
        with self._lock:
            if "machine" not in self._given:
                status["machine"] = json_copy(self._machine)
            if self._options.get("mode") != "absent" and "mode" not in self._given:
                status["mode"] = json_copy(self._mode)
            if "closed" not in self._given and self._store.setting(MOVED_TO) is not None:
                status["closed"] = True
            return status

    def confirm(self) -> None:
        with self._lock:
            if self._mode is None or not self._mode["confirm"]:
                raise Refusal("no download waits for a go-ahead")
            self._mode.update(confirm=False, download_mb=0)

    def seen(self) -> None:
        with self._lock:
            if self._mode is not None:
                self._mode["introduced"] = True

    def choose(self, body: Any) -> dict[str, Any]:
        mode = body.get("mode") if isinstance(body, dict) else None
        if mode is not None and mode not in MODES:
            raise Refusal(f"unknown mode: {mode}")
        with self._lock:
            self._next_start = mode
            return {"mode": {"next_start": mode}}

    def export(self, being: Being, body: Any) -> dict[str, Any]:
        """Packs the whole being into one file; from then on this copy is closed."""
        if not isinstance(body, dict) or not isinstance(body.get("password"), str) or not isinstance(body.get("folder"), str):
            raise Refusal('"password" and "folder" must be texts')
        status = being.status()
        if status.get("born") is not True:
            raise Refusal("there is no being here yet")
        folder = body["folder"] or _documents()
        if not os.path.isdir(folder):
            raise Refusal(f"the folder {folder} does not exist")
        with being.packing():
            name = status.get("name") or "being"
            path = os.path.join(folder, file_name(name))
            encrypted = body["password"] != ""
            signed = status.get("degradation", "D0") == "D0"
            package = {"format": FORMAT, "name": name, "encrypted": encrypted, "signed": signed}
            image = self._store.image()
            if "hold_until" in self._pack_script:
                wait_for_file(self._pack_script["hold_until"])
            package = seal(package, image, body["password"]) if encrypted else {**package, "being": encode(image)}
            write_package(path, package)
            try:
                self._store.set_setting(MOVED_TO, path)
            except SaveError:
                os.unlink(path)  # the being stays here, so the package must not exist
                raise
            return {"path": path, "encrypted": encrypted, "signed": signed}

    def show_package(self) -> None:
        with self._lock:
            if self._store.setting(MOVED_TO) is None:
                raise Refusal("nothing was packed yet")


def _documents() -> str:
    home = os.path.expanduser("~")
    documents = os.path.join(home, "Documents")
    return documents if os.path.isdir(documents) else home


def this_computer(store: Store, scenario: dict[str, Any]) -> ThisComputer:
    return ThisComputer(store, scenario.get("computer", {}), set(scenario.get("being", {})), scenario.get("export", {}))
