#!/usr/bin/env python3
"""Transparent PNGs and the RGB the published image processors make of them.

  /usr/bin/python3 tools/make_transparent_png_reference.py
      Writes platform/transformers/tests/data/transparent_png/: small PNGs with an alpha channel
      (RGBA, grey with alpha, a palette with transparent entries) and reference.json with, for
      each, width, height and the RGB bytes of the processors' conversion: the image as RGBA
      alpha-composited by PIL over an opaque white background, then converted to RGB.

Needs Debian's python3-pil. The tests read the committed files and need nothing else.
"""
import json
import os

from PIL import Image

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "platform", "transformers", "tests", "data",
                   "transparent_png")


def to_rgb(image):
    # The processors' convert_to_rgb for any mode other than RGB.
    rgba = image.convert("RGBA")
    background = Image.new("RGBA", rgba.size, (255, 255, 255))
    return Image.alpha_composite(background, rgba).convert("RGB")


def rgba_image():
    width, height = 16, 6
    image = Image.new("RGBA", (width, height))
    alphas = [0, 1, 2, 63, 64, 127, 128, 129, 191, 200, 250, 254, 255, 17, 99, 233]
    for y in range(height):
        for x in range(width):
            image.putpixel((x, y), ((37 * x + 11 * y) % 256, (91 * y + 5 * x) % 256, (13 * x * y + 200) % 256,
                                    alphas[(x + 3 * y) % len(alphas)]))
    return image


def grey_alpha_image():
    image = Image.new("LA", (7, 5))
    for y in range(5):
        for x in range(7):
            image.putpixel((x, y), ((40 * x + 7 * y) % 256, (60 * y + 30 * x) % 256))
    return image


def palette_image():
    image = Image.new("P", (6, 4))
    palette = []
    for i in range(6):
        palette += [(50 * i) % 256, (200 - 30 * i) % 256, (90 + 25 * i) % 256]
    image.putpalette(palette)
    for y in range(4):
        for x in range(6):
            image.putpixel((x, y), (x + y) % 6)
    # Entries 0 and 3 fully and partly transparent (a tRNS chunk).
    image.info["transparency"] = bytes([0, 255, 255, 120, 255, 255])
    return image


def main():
    os.makedirs(OUT, exist_ok=True)
    table = {}
    for name, image in [("rgba.png", rgba_image()), ("grey_alpha.png", grey_alpha_image()),
                        ("palette.png", palette_image())]:
        path = os.path.join(OUT, name)
        image.save(path)
        with Image.open(path) as saved:
            rgb = to_rgb(saved)
        table[name] = {"mode": image.mode, "width": rgb.width, "height": rgb.height, "rgb": list(rgb.tobytes())}
    with open(os.path.join(OUT, "reference.json"), "w") as f:
        json.dump({"generator": "tools/make_transparent_png_reference.py", "images": table}, f)
        f.write("\n")


if __name__ == "__main__":
    main()
