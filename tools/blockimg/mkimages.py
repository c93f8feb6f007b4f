#!/usr/bin/env python3
"""Partitioned disk images for the block suite, made by the standard host
tools: sfdisk (MS-DOS with extended and logical partitions), sgdisk (GPT
with both headers) and, for the Mac map, this script from the published
layout. Beside each image, NAME.expect lists what the kernel must show, one
"number start size" line per partition in 512-byte sectors, read back from
the image by sfdisk (the Mac one as written here)."""
import json, os, struct, subprocess, sys

SECTORS = 2048  # 1 MiB images: small enough for the test archive's memory


def blank(path):
    with open(path, "wb") as f:
        f.truncate(SECTORS * 512)


def expect_from_sfdisk(img, out, extended_types=("5", "f", "85")):
    table = json.loads(subprocess.check_output(["sfdisk", "-J", img]))["partitiontable"]
    lines = []
    for p in table.get("partitions", []):
        num = int(p["node"][len(img):])
        size = p["size"]
        # The kernel shows an extended partition as its boot record only.
        if table["label"] == "dos" and p.get("type", "").lower() in extended_types:
            size = 2
        lines.append("%d %d %d\n" % (num, p["start"], size))
    with open(out, "w") as f:
        f.writelines(lines)


def msdos(outdir):
    img = os.path.join(outdir, "msdos.img")
    blank(img)
    script = (
        "label: dos\n"
        "label-id: 0x0a0b0c0d\n"
        "start=64, size=448, type=83\n"
        "start=512, size=512, type=82\n"
        "start=1024, size=1024, type=5\n"
        "start=1088, size=256, type=83\n"
        "start=1408, size=320, type=83\n"
        "start=1792, size=256, type=8e\n")
    subprocess.run(["sfdisk", "-q", "--no-reread", "--no-tell-kernel", img], input=script.encode(),
                   check=True, stdout=subprocess.DEVNULL)
    expect_from_sfdisk(img, img + ".expect")


def gpt(outdir):
    img = os.path.join(outdir, "gpt.img")
    blank(img)
    subprocess.run(["sgdisk", "-a", "1", "-n", "1:40:551", "-c", "1:boot", "-n", "2:552:1999",
                    "-c", "2:data", "-u", "2:01234567-89ab-cdef-0123-456789abcdef",
                    "-u", "1:fedcba98-7654-4210-8edc-ba9876543210",
                    "-U", "0a0b0c0d-1e2f-4a5b-8c6d-7e8f9a0b1c2d", img],
                   check=True, stdout=subprocess.DEVNULL)
    expect_from_sfdisk(img, img + ".expect")


def mac(outdir):
    img = os.path.join(outdir, "mac.img")
    blank(img)
    blocksize = 512
    parts = [  # start, count, name, type
        (1, 63, b"Apple", b"Apple_partition_map"),
        (64, 448, b"first", b"Apple_HFS"),
        (512, 1536, b"second", b"Apple_UNIX_SVR2"),
    ]
    with open(img, "r+b") as f:
        f.write(struct.pack(">HHI", 0x4552, blocksize, SECTORS))
        for i, (start, count, name, ptype) in enumerate(parts):
            f.seek((i + 1) * blocksize)
            f.write(struct.pack(">HHIII32s32s", 0x504D, 0, len(parts), start, count, name, ptype))
    with open(img + ".expect", "w") as f:
        for i, (start, count, _, _) in enumerate(parts):
            f.write("%d %d %d\n" % (i + 1, start, count))


if __name__ == "__main__":
    outdir = sys.argv[1]
    os.makedirs(outdir, exist_ok=True)
    msdos(outdir)
    gpt(outdir)
    mac(outdir)
