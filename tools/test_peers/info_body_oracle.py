#!/usr/bin/env python3
"""Reads INFO bodies with the standard library, as an oracle for our writers.

Usage: info_body_oracle.py xml|lines FILE...
Output (stdout): one line per file.
  xml    the XML declaration's encoding, then the path of every element in
         document order ("a/b/c"), separated by blanks; "ERROR ..." when the
         body is not well-formed XML or an element holds text other than
         white space.
  lines  every "key=value" line as "key=value", separated by blanks, after
         checking that each line ends in CR LF and has exactly one "=";
         "ERROR ..." otherwise.
"""
import re
import sys
import xml.etree.ElementTree as ElementTree


def read_xml(data):
    declaration = re.match(rb'<\?xml\s+version="1\.0"\s+encoding="([^"]+)"\s*\?>', data)
    if declaration is None:
        return "ERROR no XML declaration"
    try:
        root = ElementTree.fromstring(data)
    except ElementTree.ParseError as error:
        return "ERROR " + str(error)
    paths = []

    def walk(element, prefix):
        path = prefix + element.tag
        if (element.text or "").strip() or (element.tail or "").strip():
            raise ValueError("text in " + path)
        paths.append(path)
        for child in element:
            walk(child, path + "/")

    try:
        walk(root, "")
    except ValueError as error:
        return "ERROR " + str(error)
    return declaration.group(1).decode("ascii") + " " + " ".join(paths)


def read_lines(data):
    text = data.decode("latin-1")
    if not text.endswith("\r\n"):
        return "ERROR last line without CR LF"
    fields = []
    for line in text[:-2].split("\r\n"):
        if "\r" in line or "\n" in line:
            return "ERROR bare CR or LF"
        key, separator, value = line.partition("=")
        if not separator or "=" in value or not key:
            return "ERROR not key=value: " + line
        fields.append(key + "=" + value)
    return " ".join(fields)


def main():
    mode = sys.argv[1]
    reader = {"xml": read_xml, "lines": read_lines}[mode]
    for path in sys.argv[2:]:
        with open(path, "rb") as body:
            print(reader(body.read()))


main()
