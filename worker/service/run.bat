@echo off
rem 启动推理服务：双击 run.bat（配置在 config.json，说明见 README.md）
chcp 65001 >nul
cd /d "%~dp0"
set "PY="
where py >nul 2>nul && set "PY=py -3"
if not defined PY where python >nul 2>nul && set "PY=python"
if not defined PY (
  echo 找不到 Python 3.8 或更新的版本，请先安装 Python，安装时勾选 Add Python to PATH
  pause
  exit /b 1
)
%PY% service.py %*
pause
