@echo off
rem 启动服务
python service.py
