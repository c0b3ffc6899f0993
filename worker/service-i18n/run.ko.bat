@echo off
rem 추론 서비스를 시작합니다: run.bat 더블클릭 (설정은 config.json, 설명은 README.md)
chcp 65001 >nul
cd /d "%~dp0"
set "PY="
where py >nul 2>nul && set "PY=py -3"
if not defined PY where python >nul 2>nul && set "PY=python"
if not defined PY (
  echo Python 3.8 이상을 찾을 수 없습니다. 먼저 Python을 설치하고, 설치할 때 Add Python to PATH를 선택하세요
  pause
  exit /b 1
)
%PY% service.py %*
pause
