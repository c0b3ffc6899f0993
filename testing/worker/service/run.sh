#!/bin/sh
# 启动服务
python3 service.py
