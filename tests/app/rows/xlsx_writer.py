#!/usr/bin/env python3
"""Writes the workbooks xlsx_test.cpp reads, into the folder named on the command line.

openpyxl (Debian's python3-openpyxl) writes what a spreadsheet program saves. It computes no
formulas and writes no inline strings, so the parts it cannot write are written as XML here
with zipfile, by hand, from the file format alone.
"""
import datetime
import os
import struct
import sys
import zipfile

import openpyxl

OUT = sys.argv[1]


def path(name):
    return os.path.join(OUT, name)


def openpyxl_workbook():
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "Data"
    ws.append(["type", "recipient", "subject", "body", "attachments"])
    ws.append(["email", "budi@example.com", "Halo", " Isi dengan spasi ", None])
    ws.append(["whatsapp", 628123456789, None, "Pesan\nbaris dua", "C:/a.pdf"])
    ws.append(["x", 1.25, True, False, 0.1 + 0.2])
    ws.append([datetime.date(2026, 12, 15), datetime.datetime(2026, 12, 15, 13, 45), datetime.time(13, 45, 0),
               45000, 3.5])
    ws["D5"].number_format = "mm-dd-yy"  # built-in format 14
    ws["E5"].number_format = "0.00"
    # Row 6 stays empty.
    ws["B7"] = "setelah baris kosong"
    ws.append([datetime.datetime(2026, 1, 2, 3, 4, 5), 1.5, 7, 0.5, 46371])
    ws["A8"].number_format = "dd/mm/yyyy hh:mm:ss"
    ws["B8"].number_format = "[h]:mm:ss"
    ws["C8"].number_format = '"jam" 0'
    ws["D8"].number_format = "mm:ss"
    ws["E8"].number_format = 'dd "de" mmmm yyyy;@'
    ws.append([-42, 1e15, -0.5, "", None])
    # A styled cell without a value is still no value.
    ws["E9"].font = openpyxl.styles.Font(bold=True)
    ws["A11"].font = openpyxl.styles.Font(italic=True)

    other = wb.create_sheet("My Sheet")
    other["A1"] = "satu"
    other["B2"] = "dua"
    wb.save(path("openpyxl.xlsx"))


def formats():
    """Numbers in the formats a spreadsheet shows as text, on a first sheet named as an Indonesian
    spreadsheet program names it. openpyxl writes the built-in codes ("0%", "#,##0.00", "@") by
    their numbers only, as spreadsheet programs do."""
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "Lembar1"
    cells = [
        (81234567890, "000000000000"),
        (81234567890, "0###########"),
        (1500000, '"Rp"#,##0'),
        (1500000, "[$Rp-421]#,##0"),
        (0.15, "0%"),
        (1234.5, "#,##0.00"),
        (1, '"TRUE";"TRUE";"FALSE"'),
        (0, '"TRUE";"TRUE";"FALSE"'),
        (3.5, "0.00E+00"),
        (7, "@"),
        (-42, '#,##0;(#,##0);"-"'),
    ]
    for i, (value, code) in enumerate(cells):
        ws.cell(row=1, column=i + 1, value=value).number_format = code
    wb.create_sheet("Lain")["A1"] = "lain"
    wb.save(path("formats.xlsx"))


CONTENT_TYPES = """<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">
<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>
<Default Extension="xml" ContentType="application/xml"/>
</Types>"""

ROOT_RELS = """<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">
<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/>
</Relationships>"""

REL = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/"


def package(name, sheets, shared=None, styles=None, workbook_pr="", extra=None, skip=()):
    """A workbook of `sheets` ([(sheet name, part target, sheet XML)]) written part by part."""
    sheet_list = "".join(
        f'<sheet name="{n}" sheetId="{i + 1}" r:id="rId{i + 1}"/>' for i, (n, _, _) in enumerate(sheets))
    workbook = ('<?xml version="1.0" encoding="UTF-8"?>'
                '<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" '
                f'xmlns:r="{REL[:-1]}">{workbook_pr}<sheets>{sheet_list}</sheets></workbook>')
    rels = "".join(f'<Relationship Id="rId{i + 1}" Type="{REL}worksheet" Target="{t}"/>'
                   for i, (_, t, _) in enumerate(sheets))
    if shared is not None:
        rels += f'<Relationship Id="rIdS" Type="{REL}sharedStrings" Target="sharedStrings.xml"/>'
    if styles is not None:
        rels += f'<Relationship Id="rIdT" Type="{REL}styles" Target="styles.xml"/>'
    parts = {
        "[Content_Types].xml": CONTENT_TYPES,
        "_rels/.rels": ROOT_RELS,
        "xl/workbook.xml": workbook,
        "xl/_rels/workbook.xml.rels":
            f'<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">{rels}</Relationships>',
    }
    for _, target, xml in sheets:
        parts[target[1:] if target.startswith("/") else "xl/" + target] = xml
    if shared is not None:
        parts["xl/sharedStrings.xml"] = shared
    if styles is not None:
        parts["xl/styles.xml"] = styles
    parts.update(extra or {})
    with zipfile.ZipFile(path(name), "w", zipfile.ZIP_DEFLATED) as z:
        for part, data in parts.items():
            if part not in skip:
                z.writestr(part, data)


MAIN = 'xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"'


def sheet(rows):
    return f'<?xml version="1.0" encoding="UTF-8"?><worksheet {MAIN}><sheetData>{rows}</sheetData></worksheet>'


def sst(items):
    return f'<?xml version="1.0" encoding="UTF-8"?><sst {MAIN}>{items}</sst>'


STYLES = (f'<?xml version="1.0" encoding="UTF-8"?><styleSheet {MAIN}>'
          '<numFmts count="2"><numFmt numFmtId="164" formatCode="dd/mm/yyyy"/>'
          '<numFmt numFmtId="165" formatCode="[$-421]d mmmm yyyy h:mm"/></numFmts>'
          '<cellStyleXfs count="1"><xf numFmtId="14"/></cellStyleXfs>'
          '<cellXfs count="4"><xf numFmtId="0"/><xf numFmtId="164"/><xf numFmtId="165"/><xf numFmtId="22"/></cellXfs>'
          '</styleSheet>')


def handmade():
    shared = sst('<si><t>polos</t></si>'
                 '<si><r><t xml:space="preserve">Halo </t></r><r><rPr><b/></rPr><t>dunia</t></r></si>'
                 '<si><t>漢字</t><rPh sb="0" eb="2"><t>かんじ</t></rPh></si>'
                 '<si><t xml:space="preserve">  spasi  </t></si>'
                 '<si><t>a_x000D_b_x005F_x0041_</t></si>'
                 '<si><t/></si>')
    rows = (
        '<row r="1"><c r="A1" t="s"><v>0</v></c><c r="B1" t="s"><v>1</v></c><c r="C1" t="s"><v>2</v></c>'
        '<c r="D1" t="s"><v>3</v></c><c r="E1" t="s"><v>4</v></c></row>'
        # A row and cells without r follow the previous ones.
        '<row><c t="inlineStr"><is><t>sebaris</t></is></c>'
        '<c t="str"><f>CONCAT(A1,"!")</f><v>polos!</v></c>'
        '<c t="e"><f>1/0</f><v>#DIV/0!</v></c>'
        '<c><f>1+1</f><v>2</v></c>'
        '<c t="b"><f>TRUE()</f><v>1</v></c></row>'
        '<row r="4"><c r="A4" t="d"><v>2026-12-15T08:30:00</v></c><c r="B4" s="2"><v>46371.5</v></c>'
        '<c r="C4" s="1"><v>46371</v></c><c r="D4" s="3"><v>46371.999999</v></c>'
        '<c r="E4" t="inlineStr"><is><r><t>a</t></r><r><t>b</t></r><rPh><t>x</t></rPh></is></c></row>'
        '<row r="5"><c r="A5" t="b"><v>0</v></c><c><v>1.5E-3</v></c><c r="D5" t="s"><v>5</v></c>'
        '<c r="E5"><f>A1</f></c><c r="F5"><v>99</v></c></row>'
        '<row r="6"><c r="C6" s="1"/><c r="F6" t="s"><v>999</v></c></row>')
    other = sheet('<row r="2"><c r="B2" t="s"><v>0</v></c></row>')
    package("handmade.xlsx", [("Sheet1", "worksheets/sheet1.xml", sheet(rows)),
                              ("Lain", "/xl/worksheets/other.xml", other)], shared=shared, styles=STYLES)

    package("date1904.xlsx", [("Sheet1", "worksheets/sheet1.xml",
                                sheet('<row r="1"><c r="A1" s="1"><v>0</v></c><c r="B1" s="1"><v>1</v></c>'
                                      '<c r="C1" s="3"><v>0.25</v></c></row>'))],
            styles=STYLES, workbook_pr='<workbookPr date1904="1"/>')


def ole(name, streams):
    """An OLE compound file as far as a reader looks into one: the header with its signature, and
    one directory sector of 128-byte entries naming the streams in UTF-16. Excel keeps a workbook
    with a password to open it in one (streams EncryptionInfo and EncryptedPackage); an old .xls
    workbook is one too (stream Workbook). The streams' contents do not matter here."""
    header = (b"\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1" + bytes(16) + struct.pack("<HHHH", 0x3E, 3, 0xFFFE, 9)
              + bytes(6) + struct.pack("<IIIIIIIII", 0, 1, 0, 0, 0x1000, 0xFFFFFFFE, 0, 0xFFFFFFFE, 0))
    header = header.ljust(512, b"\xFF")
    entries = b""
    for i, stream in enumerate(["Root Entry"] + streams):
        encoded = (stream + "\0").encode("utf-16-le")
        entries += (encoded.ljust(64, b"\0") + struct.pack("<HBB", len(encoded), 5 if i == 0 else 2, 1)
                    + bytes(60))
    with open(path(name), "wb") as f:
        f.write(header + entries.ljust(512, b"\0") + bytes(4096))


def faults():
    ole("password.xlsx", ["EncryptionInfo", "EncryptedPackage", "\x06DataSpaces"])
    ole("old.xlsx", ["Workbook", "\x05SummaryInformation"])
    # A download that stopped halfway: the entries are there, the directory at the end is not.
    with open(path("openpyxl.xlsx"), "rb") as f:
        whole = f.read()
    with open(path("truncated.xlsx"), "wb") as f:
        f.write(whole[:len(whole) * 2 // 3])
    # A stored (uncompressed) sheet with one digit changed: its checksum no longer matches.
    with zipfile.ZipFile(path("bad_crc.xlsx"), "w") as z:
        with zipfile.ZipFile(path("openpyxl.xlsx")) as src:
            for item in src.infolist():
                z.writestr(item.filename, src.read(item.filename), zipfile.ZIP_STORED)
    with open(path("bad_crc.xlsx"), "rb") as f:
        data = bytearray(f.read())
    at = data.find(b"<v>628123456789</v>")
    data[at + 3] = ord("7")  # still well-formed: only the checksum tells
    with open(path("bad_crc.xlsx"), "wb") as f:
        f.write(data)

    with zipfile.ZipFile(path("no_workbook.xlsx"), "w") as z:
        z.writestr("hello.txt", "bukan workbook")

    one = [("Sheet1", "worksheets/sheet1.xml", sheet('<row r="1"><c r="A1" t="s"><v>0</v></c></row>'))]
    package("no_workbook_rels.xlsx", one, shared=sst("<si><t>a</t></si>"), skip={"xl/_rels/workbook.xml.rels"})
    package("missing_sheet_part.xlsx", one, shared=sst("<si><t>a</t></si>"), skip={"xl/worksheets/sheet1.xml"})
    package("index_out_of_range.xlsx", one, shared=sst(""))
    package("malformed.xlsx", [("Sheet1", "worksheets/sheet1.xml", sheet("<row r=\"1\"><c r=\"A1\"><v>1</v></row>"))])
    laughs = ('<?xml version="1.0"?><!DOCTYPE sst [<!ENTITY a "aaaaaaaaaa">'
              + "".join(f'<!ENTITY {chr(98 + i)} "{("&" + chr(97 + i) + ";") * 10}">' for i in range(9))
              + f']><sst {MAIN}><si><t>&j;</t></si></sst>')
    package("doctype.xlsx", one, shared=laughs)
    package("bad_ref.xlsx", [("Sheet1", "worksheets/sheet1.xml", sheet('<row r="1"><c r="XFE1"><v>1</v></c></row>'))])
    package("bad_row.xlsx",
            [("Sheet1", "worksheets/sheet1.xml", sheet('<row r="1"><c r="A1048577"><v>1</v></c></row>'))])
    package("bad_number.xlsx", [("Sheet1", "worksheets/sheet1.xml", sheet('<row r="1"><c r="A1"><v>1,5</v></c></row>'))])
    package("huge_ref.xlsx",
            [("Sheet1", "worksheets/sheet1.xml",
              sheet('<row r="1"><c r="A1"><v>1</v></c></row>'
                    '<row r="1048576"><c r="XFD1048576" t="inlineStr"><is><t>jauh</t></is></c></row>'))])
    many = "".join(f'<row r="{r}">' + "".join(f'<c r="{c}{r}"><v>{r}</v></c>' for c in "ABCDE") + "</row>"
                   for r in range(1, 7))
    package("thirty_cells.xlsx", [("Sheet1", "worksheets/sheet1.xml", sheet(many))])
    # One shared text of 100 KB in every cell of the range.
    many_shared = "".join(f'<row r="{r}">' + "".join(f'<c r="{c}{r}" t="s"><v>0</v></c>' for c in "ABCDE") + "</row>"
                          for r in range(1, 7))
    package("repeated_text.xlsx", [("Sheet1", "worksheets/sheet1.xml", sheet(many_shared))],
            shared=sst("<si><t>" + "x" * 100_000 + "</t></si>"))

    # A sheet that unpacks to more than 64 MiB from a few dozen kilobytes.
    bomb = sheet("<row r=\"1\"><c r=\"A1\"><v>1</v></c></row>" + " " * (65 << 20))
    package("bomb.xlsx", [("Sheet1", "worksheets/sheet1.xml", bomb)])
    # The same archive claiming the sheet unpacks to 1,000 bytes.
    with open(path("bomb.xlsx"), "rb") as f:
        data = bytearray(f.read())
    name = b"xl/worksheets/sheet1.xml"
    i = data.find(b"PK\x03\x04")
    while i >= 0:
        n, m = struct.unpack_from("<HH", data, i + 26)
        if data[i + 30:i + 30 + n] == name:
            struct.pack_into("<I", data, i + 22, 1000)
        i = data.find(b"PK\x03\x04", i + 4)
    i = data.find(b"PK\x01\x02")
    while i >= 0:
        n = struct.unpack_from("<H", data, i + 28)[0]
        if data[i + 46:i + 46 + n] == name:
            struct.pack_into("<I", data, i + 24, 1000)
        i = data.find(b"PK\x01\x02", i + 4)
    with open(path("bomb_lying.xlsx"), "wb") as f:
        f.write(data)


openpyxl_workbook()
formats()
handmade()
faults()
