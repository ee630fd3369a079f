"""The deliverable's file as Windows loads it, read with pefile: what it imports, how it
is marked, and that nothing in it depends on where it was built."""

import pefile
import pytest

MACHINES = {64: pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_AMD64"],
            32: pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_I386"]}
DLL = pefile.DLL_CHARACTERISTICS


@pytest.fixture(scope="module")
def pe(option):
    with pefile.PE(str(option("--program")), fast_load=False) as image:
        yield image


def test_imports_only_kernel32_and_msvcrt(pe):
    imported = sorted(entry.dll.decode().lower() for entry in pe.DIRECTORY_ENTRY_IMPORT)
    assert imported == ["kernel32.dll", "msvcrt.dll"]


def test_is_a_console_program_for_its_machine(pe, option):
    assert pe.FILE_HEADER.Machine == MACHINES[option("--bits")]
    assert pe.OPTIONAL_HEADER.Subsystem == pefile.SUBSYSTEM_TYPE["IMAGE_SUBSYSTEM_WINDOWS_CUI"]
    assert (pe.OPTIONAL_HEADER.Magic == pefile.OPTIONAL_HEADER_MAGIC_PE_PLUS) == (option("--bits") == 64)


def test_has_aslr_and_dep(pe, option):
    flags = pe.OPTIONAL_HEADER.DllCharacteristics
    wanted = {"IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE": True, "IMAGE_DLLCHARACTERISTICS_NX_COMPAT": True,
              "IMAGE_DLLCHARACTERISTICS_HIGH_ENTROPY_VA": option("--bits") == 64}
    assert {name: bool(flags & DLL[name]) for name in wanted} == wanted
    # Dynamic base means nothing if the relocations were stripped: the loader cannot move it.
    relocations = pe.OPTIONAL_HEADER.DATA_DIRECTORY[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_BASERELOC"]]
    assert relocations.Size > 0
    assert not pe.FILE_HEADER.Characteristics & pefile.IMAGE_CHARACTERISTICS["IMAGE_FILE_RELOCS_STRIPPED"]


def test_carries_no_timestamp_or_build_path(pe, option):
    assert pe.FILE_HEADER.TimeDateStamp == 0
    data = option("--program").read_bytes()
    for tree in (option("--source-dir"), option("--binary-dir")):
        path = str(tree.resolve())
        for spelling in (path, path.replace("/", "\\")):
            assert spelling.encode() not in data, f"the file names {spelling}"
