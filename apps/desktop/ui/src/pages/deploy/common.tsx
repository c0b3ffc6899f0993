import { useEffect, useRef } from 'react';
import { App as AntApp, Button, Input, Space } from 'antd';
import { FolderOpenOutlined } from '@ant-design/icons';
import { uiText } from '../../i18n';
import { pickFolder } from '../../native';
import { errorText } from '../../transport';

export interface FolderFieldProps {
  value: string;
  onChange: (value: string) => void;
  title: string;
  testId?: string;
}

export function FolderField({ value, onChange, title, testId }: FolderFieldProps) {
  const { message } = AntApp.useApp();
  const pick = async () => {
    try {
      const p = await pickFolder(title);
      if (p) onChange(p);
    } catch (e) {
      message.error(errorText(e));
    }
  };
  return (
    <Space.Compact block>
      <Input
        value={value}
        placeholder={uiText('选择存放位置')}
        onChange={(e) => onChange(e.target.value)}
        data-testid={testId}
      />
      <Button icon={<FolderOpenOutlined />} onClick={pick} aria-label="pick-folder" />
    </Space.Compact>
  );
}

export function LogBox({ lines }: { lines: string[] }) {
  const ref = useRef<HTMLDivElement | null>(null);
  useEffect(() => {
    if (ref.current) ref.current.scrollTop = ref.current.scrollHeight;
  }, [lines]);
  if (lines.length === 0) return null;
  return (
    <div className="logbox" ref={ref} style={{ height: 140, marginTop: 12 }} data-testid="deploy-log">
      {lines.join('\n')}
    </div>
  );
}
