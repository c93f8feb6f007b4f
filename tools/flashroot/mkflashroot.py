#!/usr/bin/env python3
"""Makes the box's flash root: a UBI image holding one UBIFS volume
"rootfs", made by the host's mkfs.ubifs and ubinize.

usage: mkflashroot.py OUT LIST

LIST is in the initial-archive list format (dir, file, symlink, char and
block lines: "dir PATH MODE UID GID", "file PATH SRC MODE UID GID",
"symlink PATH TARGET MODE UID GID", "char|block PATH MODE UID GID MAJ MIN");
the tree it describes becomes the volume. Device nodes and owners go
through mkfs.ubifs's device table, so no privileges are needed. The
geometry is the box's NAND: 128 KiB eraseblocks, 2 KiB pages."""
import os
import shutil
import subprocess
import sys
import tempfile


def main():
    out, listfile = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory() as d:
        root = os.path.join(d, "root")
        os.mkdir(root)
        table = []
        for line in open(listfile):
            f = line.split()
            if not f or f[0].startswith("#"):
                continue
            kind, path = f[0], f[1]
            dest = os.path.join(root, path.lstrip("/"))
            if kind == "dir":
                os.makedirs(dest, exist_ok=True)
                table.append("%s d %s %s %s - - - - -" % (path, f[2][-4:], f[3], f[4]))
            elif kind == "file":
                shutil.copyfile(f[2], dest)
                os.chmod(dest, int(f[3], 8))
                table.append("%s f %s %s %s - - - - -" % (path, f[3][-4:], f[4], f[5]))
            elif kind == "symlink":
                os.symlink(f[2], dest)
            elif kind in ("char", "block"):
                table.append("%s %s %s %s %s %s %s - - -" % (path, "c" if kind == "char" else "b", f[2],
                                                             f[3], f[4], f[5], f[6]))
        dev = os.path.join(d, "devtable")
        with open(dev, "w") as t:
            t.write("\n".join(table) + "\n")
        img = os.path.join(d, "rootfs.ubifs")
        subprocess.run(["mkfs.ubifs", "-q", "-m", "2048", "-e", "126976", "-c", "256", "-x", "lzo", "-U",
                        "-D", dev, "-r", root, "-o", img], check=True)
        ini = os.path.join(d, "ubi.ini")
        with open(ini, "w") as f:
            f.write("[rootfs]\nmode=ubi\nimage=%s\nvol_id=0\nvol_type=dynamic\nvol_name=rootfs\n"
                    "vol_size=32MiB\n" % img)
        subprocess.run(["ubinize", "-Q", "1", "-o", out, "-p", "128KiB", "-m", "2048", "-s", "2048", ini], check=True)


if __name__ == "__main__":
    main()
