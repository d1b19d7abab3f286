#!/usr/bin/python3
"""The usual Python stack doing what excel_bench does, for a side-by-side figure: pandas to_excel with the openpyxl
engine, and read_excel with every cell as text. Run by excel_bench with Debian's python3-pandas and
python3-openpyxl. Prints one JSON object.

usage: excel_pandas.py ROWS OUT.xlsx READ1.xlsx [READ2.xlsx ...]
"""
import json
import resource
import sys
import time

import pandas as pd


def rows(n):
    # The same rows as excel_bench's make_rows.
    for i in range(n):
        prompt = ("根据销售表统计每个地区的月度销售额，并按同比增长率排序；" * 5 + "Use the fiscal calendar. " * 4)[:150]
        yield {
            "name": "prompt-%06d" % i,
            "prompt": prompt,
            "datasource": "ds_%d, ds_%d" % (i % 7, i % 13) if i % 3 else "",
            "all_data_sources": "Y" if i % 3 == 0 else "N",
        }


def main():
    n = int(sys.argv[1])
    out = sys.argv[2]
    frame = pd.DataFrame(list(rows(n)), columns=["name", "prompt", "datasource", "all_data_sources"])
    result = {}
    started = time.perf_counter()
    with pd.ExcelWriter(out, engine="openpyxl") as writer:
        frame.to_excel(writer, sheet_name="Sheet1", index=False)
    result["write_s"] = time.perf_counter() - started
    result["read_s"] = {}
    for path in sys.argv[3:]:
        started = time.perf_counter()
        sheets = pd.read_excel(path, sheet_name=None, header=0, usecols=[0, 1, 2, 3], dtype=str, engine="openpyxl")
        count = 0
        for df in sheets.values():
            df = df.fillna("")
            count += len(df)
        result["read_s"][path] = time.perf_counter() - started
        result.setdefault("rows", {})[path] = count
    result["peak_rss_kib"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print(json.dumps(result))


if __name__ == "__main__":
    main()
