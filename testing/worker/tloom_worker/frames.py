import base64
import struct

# A 16 x 16 JPEG of one colour, small enough to live here.
_JPEG = base64.b64decode(
    "/9j/4AAQSkZJRgABAgAAAQABAAD//gAQTGF2YzU5LjM3LjEwMAD/2wBDAAgQEBMQExYWFhYWFhoYGhsbGxoaGhobGxsd"
    "HR0iIiIdHR0bGx0dICAiIiUmJSMjIiMmJigoKDAwLi44ODpFRVP/xABLAAEBAAAAAAAAAAAAAAAAAAAABgEBAAAAAAAA"
    "AAAAAAAAAAAABRABAAAAAAAAAAAAAAAAAAAAABEBAAAAAAAAAAAAAAAAAAAAAP/AABEIABAAEAMBIgACEQADEQD/2gAM"
    "AwEAAhEDEQA/AJkAsNf/2Q==")


def jpeg(tag):
    # The same picture with a comment of its own: a different content for every tag.
    note = tag.encode("utf-8")
    return _JPEG[:2] + b"\xff\xfe" + struct.pack(">H", len(note) + 2) + note + _JPEG[2:]


def jpeg_b64(tag):
    return base64.b64encode(jpeg(tag)).decode("ascii")
