@echo off
rem 啟動推理服務：按兩下 run.bat（設定在 config.json，說明見 README.md）
chcp 65001 >nul
cd /d "%~dp0"
set "PY="
where py >nul 2>nul && set "PY=py -3"
if not defined PY where python >nul 2>nul && set "PY=python"
if not defined PY (
  echo 找不到 Python 3.8 或更新的版本，請先安裝 Python，安裝時勾選 Add Python to PATH
  pause
  exit /b 1
)
%PY% service.py %*
pause
