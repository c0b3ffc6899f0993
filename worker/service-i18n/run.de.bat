@echo off
rem Startet den Inferenzdienst: Doppelklick auf run.bat (Einstellungen in config.json, siehe README.md)
chcp 65001 >nul
cd /d "%~dp0"
set "PY="
where py >nul 2>nul && set "PY=py -3"
if not defined PY where python >nul 2>nul && set "PY=python"
if not defined PY (
  echo Python 3.8 oder neuer wurde nicht gefunden. Bitte zuerst Python installieren und dabei Add Python to PATH ankreuzen
  pause
  exit /b 1
)
%PY% service.py %*
pause
