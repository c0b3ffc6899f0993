@echo off
rem Khởi động dịch vụ suy luận: nhấp đúp run.bat (cấu hình trong config.json, xem README.md)
chcp 65001 >nul
cd /d "%~dp0"
set "PY="
where py >nul 2>nul && set "PY=py -3"
if not defined PY where python >nul 2>nul && set "PY=python"
if not defined PY (
  echo Không tìm thấy Python 3.8 trở lên. Hãy cài Python trước và chọn Add Python to PATH khi cài
  pause
  exit /b 1
)
%PY% service.py %*
pause
