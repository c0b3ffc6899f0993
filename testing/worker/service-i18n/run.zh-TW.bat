@echo off
rem 啟動服務
python service.py
