import { App as AntApp, Button } from 'antd';
import { FolderOpenOutlined } from '@ant-design/icons';
import { api } from '../api';
import { uiText } from '../i18n';
import { pickFolder } from '../native';
import { appStore } from '../store';
import { errorText } from '../transport';

export default function ProjectsHome() {
  const { message } = AntApp.useApp();

  const openFolder = async () => {
    try {
      const dir = await pickFolder(uiText('选择项目文件夹'));
      if (!dir) return;
      appStore.getState().setProject(await api.openProject(dir));
    } catch (e) {
      message.error(errorText(e));
    }
  };

  return (
    <div className="page" data-page="home">
      <h1>{uiText('项目')}</h1>
      <div className="row">
        <span className="muted">{uiText('最近项目')}</span>
        <Button icon={<FolderOpenOutlined />} onClick={openFolder}>
          {uiText('打开项目…')}
        </Button>
      </div>
    </div>
  );
}
