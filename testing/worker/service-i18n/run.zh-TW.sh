#!/bin/sh
# 啟動服務
python3 service.py
