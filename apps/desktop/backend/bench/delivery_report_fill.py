# The floor of bench_delivery_report: the same inputs filled into the same kind of page with
# Python's own tools, timed from the first read to the written file. Prints milliseconds.
import base64
import html
import json
import sys
import time


def pct(v):
    return "%.1f%%" % (v * 100) if isinstance(v, (int, float)) else "\u2014"


def dec(v, n):
    return "%.*f" % (n, v) if isinstance(v, (int, float)) else "\u2014"


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        inputs = json.load(f)
    t0 = time.perf_counter()
    d = inputs["dir"]
    with open(d + "/eval.json", encoding="utf-8") as f:
        ev = json.load(f)
    with open(d + "/metrics.jsonl", encoding="utf-8") as f:
        metrics = [json.loads(l) for l in f if l.strip()]
    with open(d + "/fptest.json", encoding="utf-8") as f:
        fp = json.load(f)
    s = ev["splits"]["test"]
    parts = ["<!doctype html><html><head><meta charset=\"utf-8\"><title>%s</title></head><body>" % html.escape(inputs["project"])]
    parts.append("<table>")
    parts += ["<tr><td><i style=\"background:%s\"></i>%s</td><td>%d</td></tr>" % (html.escape(l["color"]), html.escape(l["name"]), l["count"]) for l in inputs["labels"]]
    parts.append("</table>")
    for key in ("map50", "map", "loss"):
        parts.append("<polyline points=\"%s\"/>" % " ".join("%.1f,%.1f" % (44 + 584 * (i + 1) / len(metrics), 10 + 166 * (1 - m.get(key, 0) / 5)) for i, m in enumerate(metrics)))
    parts.append("<table>")
    parts += ["<tr><td>%s</td><td>%s</td><td>%s</td><td>%s</td><td>%s</td></tr>" % (html.escape(r["name"]), html.escape(json.dumps(r["gt"])), pct(r["precision"]), pct(r["recall"]), dec(r["ap50"], 3)) for r in s["perClass"]]
    parts.append("</table><table>")
    classes = [html.escape(c) for c in ev["classes"]]
    for i, row in enumerate(s["confusion"]):
        parts.append("<tr><th>%s</th>%s</tr>" % (classes[i] if i < len(classes) else "", "".join("<td class=\"%s\">%s</td>" % (("ok" if i == j else "bad") if v else "", v if v else "") for j, v in enumerate(row))))
    parts.append("</table>")
    curve = s["thresholds"]["curve"]
    for key in ("precision", "recall", "f1"):
        parts.append("<polyline points=\"%s\"/>" % " ".join("%.1f,%.1f" % (44 + 584 * (i + 1) / len(curve), 10 + 166 * (1 - p[key])) for i, p in enumerate(curve)))
    imgs = []
    for path in inputs["thumbs"][:8]:
        with open(path, "rb") as f:
            imgs.append("<img src=\"data:image/jpeg;base64,%s\"/>" % base64.b64encode(f.read()).decode())
    parts.append("<div>%s</div>" % "".join(imgs))
    parts.append("<p>%s %s</p>" % (html.escape(fp["source"]), html.escape(json.dumps(fp["alarms"]))))
    parts.append("</body></html>")
    with open(inputs["out"], "w", encoding="utf-8") as f:
        f.write("".join(parts))
    print("%.3f" % ((time.perf_counter() - t0) * 1000))


main()
