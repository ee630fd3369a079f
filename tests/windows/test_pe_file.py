"""The deliverable's file as Windows loads it, read with pefile: what it imports, how it
is marked, and that nothing in it depends on where it was built."""

import xml.etree.ElementTree as ElementTree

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


# The oldest Windows each width claims, and why that one: Windows refuses an image whose
# subsystem version is newer than itself, and Wine never checks, so nothing else notices a
# toolchain default moving these numbers.
OLDEST_WINDOWS = {
    32: ((5, 1), "Windows XP: every KERNEL32.dll and msvcrt.dll import is in XP's"),
    64: ((5, 2), "Windows XP Professional x64 Edition, the first 64-bit Windows"),
}


def test_claims_the_oldest_windows_of_its_width(pe, option):
    version, reason = OLDEST_WINDOWS[option("--bits")]
    header = pe.OPTIONAL_HEADER
    claimed = {"operating system": (header.MajorOperatingSystemVersion, header.MinorOperatingSystemVersion),
               "subsystem": (header.MajorSubsystemVersion, header.MinorSubsystemVersion)}
    assert claimed == {"operating system": version, "subsystem": version}, reason


TOOLCHAINS = {"GNU": "mingw-w64 GCC", "Clang": "Clang with LLD"}


def test_version_resource_says_what_the_file_is(pe, option):
    name = option("--program").stem
    strings = {key.decode(): value.decode()
               for info in pe.FileInfo[0] if info.Key == b"StringFileInfo"
               for table in info.StringTable for key, value in table.entries.items()}
    version = option("--project-version")
    assert strings == {
        "ProductName": "sieve-bench", "ProductVersion": version, "FileVersion": version,
        "FileDescription": f"Sieve benchmark, {option('--bits')}-bit, built by {TOOLCHAINS[option('--toolchain-id')]}",
        "InternalName": name, "OriginalFilename": f"{name}.exe",
    }
    fixed = pe.VS_FIXEDFILEINFO[0]
    major, minor, patch = map(int, version.split("."))
    assert (fixed.FileVersionMS, fixed.FileVersionLS) == (major << 16 | minor, patch << 16)
    assert (fixed.ProductVersionMS, fixed.ProductVersionLS) == (major << 16 | minor, patch << 16)


RT_MANIFEST = 24
V1, V3, COMPATIBILITY = ("urn:schemas-microsoft-com:asm.v1", "urn:schemas-microsoft-com:asm.v3",
                         "urn:schemas-microsoft-com:compatibility.v1")
SUPPORTED_OS = {  # the ids Windows looks for in a manifest's compatibility section
    "{e2011457-1546-43c5-a5fe-008deee3d3f0}": "Vista", "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}": "7",
    "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}": "8", "{1f676c76-80e1-4239-95bb-83d0f6d0da78}": "8.1",
    "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}": "10 and 11",
}


def test_manifest_runs_as_invoker_on_every_windows_since_vista(pe):
    manifests = [entry for kind in pe.DIRECTORY_ENTRY_RESOURCE.entries if kind.id == RT_MANIFEST
                 for entry in kind.directory.entries]
    # Id 1 is the manifest the loader reads when it starts a program.
    assert [entry.id for entry in manifests] == [1]
    data = manifests[0].directory.entries[0].data.struct
    root = ElementTree.fromstring(pe.get_data(data.OffsetToData, data.Size))
    assert root.tag == f"{{{V1}}}assembly"
    levels = [(e.get("level"), e.get("uiAccess")) for e in root.iter(f"{{{V3}}}requestedExecutionLevel")]
    assert levels == [("asInvoker", "false")]
    supported = [SUPPORTED_OS.get(e.get("Id"), e.get("Id")) for e in root.iter(f"{{{COMPATIBILITY}}}supportedOS")]
    assert supported == list(SUPPORTED_OS.values())
