"""Message texts about the files of the alert pipeline's programs and library writers: an
output that would destroy one of the inputs, an output no file may be put in place of (a
device, a FIFO, a socket, a folder) or whose folder does not exist, a write the system
refused for want of room, and a JSON file that cannot be read."""

TEXTS = {
    "KORVEXTSLIBS1660E": "ERROR: the output \"{0}\" is the input \"{1}\" (the same file once "
                         "\"..\" and links are resolved); writing it would destroy that input. "
                         "Name an output that is none of the inputs.",
    "KORVEXTSLIBS1661E": "ERROR: the output directory \"{0}\" is or holds the input \"{1}\"; "
                         "replacing the directory would destroy that input. Name a directory "
                         "that holds none of the inputs.",
    "KORVEXTSLIBS1662E": "ERROR: could not write \"{0}\": {1}. Nothing of it was kept: a file "
                         "or directory of that name stays as it was.",
    "KORVEXTSLIBS1663E": "ERROR: could not write the checkpoint \"{0}\": {1}. Its files were "
                         "removed; the earlier checkpoints stay as they were.",
    "KORVEXTSLIBS1664E": "ERROR: could not write the training log in \"{0}\": {1}.",
    "KORVEXTSLIBS1665E": "ERROR: the output \"{0}\" is not a regular file: a device, a FIFO or "
                         "a socket stands there, and an output is never written into one or "
                         "put in its place. Name a regular file or a path where nothing stands "
                         "yet.",
    "KORVEXTSLIBS1666E": "ERROR: the output \"{0}\" is a folder; an output file is never put "
                         "in the place of a folder. Name a file, or a path where nothing "
                         "stands yet.",
    "KORVEXTSLIBS1667E": "ERROR: the output \"{0}\" cannot be written: \"{1}\" is not an "
                         "existing folder. Name an output in a folder that exists.",
    "KORVEXTSLIBS1668E": "ERROR: the file \"{0}\" is not valid JSON: {1}",
    "KORVEXTSLIBS1669E": "ERROR: the file \"{0}\" is not a whole bzip2-compressed file: {1}.",
    "KORVEXTSLIBS1670E": "ERROR: an output is named by an empty path. Name the file to write.",
}
