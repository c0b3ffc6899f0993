@echo off
rem Starts the inference service: double-click run.bat (settings in config.json, see README.md)
chcp 65001 >nul
cd /d "%~dp0"
set "PY="
where py >nul 2>nul && set "PY=py -3"
if not defined PY where python >nul 2>nul && set "PY=python"
if not defined PY (
  echo Python 3.8 or newer was not found. Install Python first and tick Add Python to PATH while installing
  pause
  exit /b 1
)
%PY% service.py %*
pause
