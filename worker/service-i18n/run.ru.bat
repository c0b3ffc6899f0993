@echo off
rem Запуск службы распознавания: двойной щелчок по run.bat (настройки в config.json, описание в README.md)
chcp 65001 >nul
cd /d "%~dp0"
set "PY="
where py >nul 2>nul && set "PY=py -3"
if not defined PY where python >nul 2>nul && set "PY=python"
if not defined PY (
  echo Не найден Python 3.8 или новее. Сначала установите Python и при установке отметьте Add Python to PATH
  pause
  exit /b 1
)
%PY% service.py %*
pause
