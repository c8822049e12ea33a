# Type hints of the qobonkel module.
import os
from typing import Any, Dict, Iterable, List, Optional, Sequence, Tuple, Union

import numpy
import numpy.typing

__version__: str
SAMPLE_RATE: int

PathLike = Union[str, os.PathLike]
FileLike = Union[PathLike, bytes, bytearray, memoryview, "AnalysisFile"]

class Error(RuntimeError): ...

class Hit:
    voice: int
    frame: int
    time: float
    exciter: int
    resonator: int
    weight: float
    force: float
    strike_point: float
    coarseness: float

class AnalysisFile:
    sample_rate: float
    onset_time: float
    end_time: int
    direct_gain: float
    warnings: List[str]
    @staticmethod
    def load(path: PathLike) -> AnalysisFile: ...
    @staticmethod
    def from_bytes(data: bytes) -> AnalysisFile: ...
    def save(self, path: PathLike) -> None: ...
    def to_bytes(self) -> bytes: ...
    def info(self) -> Dict[str, Any]: ...
    def excitation(self) -> numpy.typing.NDArray[numpy.float32]: ...
    def body_filter(self) -> Tuple[numpy.typing.NDArray[numpy.complex64], numpy.typing.NDArray[numpy.complex64]]: ...
    def modes(self) -> List[Dict[str, Any]]: ...

class Sound:
    weight: float
    force: float
    strike_point: float
    coarseness: float
    output_level: float
    weight_random: float
    force_random: float
    strike_point_random: float
    coarseness_random: float
    loop_interval: float
    loop_count: int
    exciter_mask: int
    resonator_mask: int
    exciter_select: Union[str, int]
    resonator_select: Union[str, int]
    exciter_index: int
    resonator_index: int
    seed: int
    key: int
    voices: int
    gap: float
    max_seconds: float
    hits: List[Hit]
    file_count: int
    plugin: str
    strict: bool
    def __init__(
        self,
        files: Sequence[FileLike],
        *,
        weight: float = ...,
        force: float = ...,
        strike_point: float = ...,
        coarseness: float = ...,
        output_level: float = ...,
        weight_random: float = ...,
        force_random: float = ...,
        strike_point_random: float = ...,
        coarseness_random: float = ...,
        loop_interval: float = ...,
        loop_count: int = ...,
        exciter_mask: int = ...,
        resonator_mask: int = ...,
        exciter_select: Union[str, int] = ...,
        resonator_select: Union[str, int] = ...,
        exciter_index: int = ...,
        resonator_index: int = ...,
        seed: int = ...,
        key: int = ...,
        voices: int = ...,
        gap: float = ...,
        max_seconds: float = ...,
        plugin: Optional[PathLike] = ...,
        strict: bool = ...,
    ) -> None: ...
    def render(
        self, seconds: Optional[float] = None, buffer: int = 512, rate: int = 48000, fresh_selection: bool = False
    ) -> numpy.typing.NDArray[numpy.float32]: ...
    def set(self, **params: Any) -> None: ...

def render_score(
    score: Iterable[Union[Tuple[float, Sound], Tuple[float, Sound, float], Tuple[float, Sound, float, float]]],
    seconds: Optional[float] = None,
    buffer: int = 512,
    channels: int = 1,
    rate: int = 48000,
    fresh_selection: bool = False,
) -> Tuple[numpy.typing.NDArray[numpy.float32], List[Tuple[int, Hit]]]: ...
def analyze(
    recording: Union[PathLike, numpy.typing.ArrayLike],
    sample_rate: Optional[float] = None,
    modes: int = 127,
    sections: int = 16,
    excitation_ms: float = 4000.0,
    replay: bool = False,
    size_budget: float = 0.25,
) -> AnalysisFile: ...
def make(description: Union[PathLike, Dict[str, Any]]) -> AnalysisFile: ...
def parameter_names() -> List[str]: ...
def parameter_table() -> List[Dict[str, Any]]: ...
def reset_selection_memory(plugin: Optional[PathLike] = None) -> None: ...
def set_default_plugin(path: str) -> None: ...
def default_plugin() -> str: ...
